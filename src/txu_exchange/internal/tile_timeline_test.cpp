#include "txu_exchange/internal/tile_timeline.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "txu_exchange/rules.hpp"
#include "txu_exchange/testing/random_phase.hpp"
#include "txu_exchange/tile_program_schedule.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_exchange::internal {
namespace {

std::optional<ExchangeError> finish_error(const TileProgramSchedule& schedule) {
  auto const words = schedule.finish();
  if (words) return std::nullopt;
  return words.error();
}

// The schedule with only its rows starting and its events at or before `last`.
TileProgramSchedule cut_after(const TileProgramSchedule& schedule, std::uint32_t last) {
  TileProgramSchedule cut = schedule;
  std::erase_if(cut.sender_rows, [last](const ScheduledSenderRow& row) { return row.start > last; });
  std::erase_if(cut.events, [last](const ReceiveEvent& event) { return event.cycle > last; });
  return cut;
}

// A program whose first failure is an unaligned SENDPICP has its cycle reported: cut after that
// cycle it still fails so, cut before it it does not; any other program has none reported.
void check_unaligned_cycle(const TileProgramSchedule& schedule, std::optional<std::uint32_t> cycle,
                           const std::optional<ExchangeError>& failure) {
  bool const unaligned = failure && failure->is_rule(rule::sendpicp_instruction_alignment);
  ASSERT_EQ(cycle.has_value(), unaligned);
  if (!cycle) return;
  std::optional<ExchangeError> const through = finish_error(cut_after(schedule, *cycle));
  EXPECT_TRUE(through && through->is_rule(rule::sendpicp_instruction_alignment));
  if (*cycle == 0) return;
  std::optional<ExchangeError> const before = finish_error(cut_after(schedule, *cycle - 1));
  EXPECT_FALSE(before && before->is_rule(rule::sendpicp_instruction_alignment));
}

// One tile filled with sender and receiver rows of real transfers at random, often colliding
// offsets: every trial append reports what copying the schedule, appending and finishing
// reports, and the timeline encodes the schedule as finish does, failures included (an unaligned
// SENDPICP with its cycle). With
// `near_end`, most receives join the tile near its horizon, as receptions do in a phase where
// every tile receives many times, so long gaps are changed after their checkpoints.
void check_trials_and_encoding(bool near_end, int steps) {
  Topology const topology = Topology::t1472();
  std::size_t trials = 0;
  std::size_t failed_trials = 0;
  std::size_t unaligned_programs = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    testing::RandomPhaseGenerator generator(topology, seed);
    testing::RandomPhaseOptions options;
    options.count = 40;
    options.max_words = seed % 2 == 0 ? 40 : 200;
    options.contiguous_percent = 50;
    auto const pool = generator.transfers(options);
    std::mt19937 rng(seed);
    TileProgramSchedule schedule;
    TileTimeline timeline;
    for (int step = 0; step < steps; ++step) {
      const testing::RandomTransfer& t = pool[rng() % pool.size()];
      auto offset = static_cast<std::uint32_t>(rng() % (schedule.horizon + 80));
      bool const send = rng() % (near_end ? 8 : 3) == 0;
      if (near_end && !send && rng() % 8 != 0) {
        std::uint32_t const back = static_cast<std::uint32_t>(rng() % 200);
        offset = schedule.horizon > back ? schedule.horizon - back : 0;
      }
      if (!schedule.sender_rows.empty() && rng() % 3 == 0) {
        // Line the new row or event up with a placed row's start or end.
        const ScheduledSenderRow& placed = schedule.sender_rows[rng() % schedule.sender_rows.size()];
        std::uint32_t const target = rng() % 2 == 0 ? placed.start : placed.end;
        std::uint32_t lead = 0;
        if (send) {
          lead = sender_row_timing(t.rows.sender_row, 0).value().send_end;
        } else if (auto const timing = receive_row_timing(t.rows.receiver_rows[0], 0); timing) {
          lead = timing->events[rng() % timing->events.size()].cycle;
        }
        if (target >= lead) offset = target - lead;
      }
      TileProgramSchedule copy = schedule;
      std::optional<ExchangeError> fast;
      std::optional<std::size_t> new_row;
      std::vector<ReceiveEvent> removed;
      std::vector<ReceiveEvent> added;
      if (send) {
        if (!copy.append_sender_at(t.rows.sender_row, offset)) continue;
        const ScheduledSenderRow& row = copy.sender_rows.back();
        fast = timeline.trial_sender(schedule, row, copy.horizon);
        new_row = copy.sender_rows.size() - 1;
      } else {
        const TransferRow& row = t.rows.receiver_rows[rng() % t.rows.receiver_rows.size()];
        auto const plan = schedule.plan_receiver_at(row, offset, t.payload);
        ScheduleUndo undo = copy.undo_point();
        auto const window = copy.append_receiver_at(row, offset, t.payload, &undo);
        ASSERT_EQ(plan.has_value(), window.has_value());
        if (!plan) continue;
        fast = timeline.trial_receiver(schedule, *plan);
        for (const auto& entry : undo.removed_events) removed.push_back(entry.second);
        added = window->events;
      }
      ++trials;
      std::optional<ExchangeError> const reference = finish_error(copy);
      if (reference) ++failed_trials;
      ASSERT_EQ(fast, reference) << "seed " << seed << " step " << step;
      if (near_end ? rng() % 4 != 0 : rng() % 2 == 0) {
        schedule = std::move(copy);
        timeline.record_append(schedule, new_row, removed, added);
        auto const encoded = timeline.encode(schedule);
        auto const finished = schedule.finish();
        ASSERT_EQ(encoded, finished) << "seed " << seed << " step " << step;
        EXPECT_EQ(timeline.encodes(), finished.has_value()) << "seed " << seed << " step " << step;
        std::optional<std::uint32_t> const unaligned = timeline.unaligned_sendpicp_cycle(schedule);
        if (unaligned) ++unaligned_programs;
        check_unaligned_cycle(schedule, unaligned, finished.has_value() ? std::nullopt : finish_error(schedule));
      }
    }
  }
  // Both outcomes are common at these offsets.
  if (near_end) {
    EXPECT_GT(unaligned_programs, 0u);
  }
  EXPECT_GT(failed_trials, trials / 20);
  EXPECT_LT(failed_trials, trials - trials / 10);
}

TEST(TileTimeline, TrialsAndEncodingMatchCopyAndFinish) { check_trials_and_encoding(false, 150); }

TEST(TileTimeline, TrialsAndEncodingMatchCopyAndFinishWhenReceivesJoinAtTheEnd) {
  check_trials_and_encoding(true, 400);
}

}  // namespace
}  // namespace txu_exchange::internal
