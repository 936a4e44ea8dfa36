#include "txu_codegen/exchange/growing_order.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace txu_codegen::exchange {
namespace {

// A reader on another thread sees every entry in order however the batches fall, and nothing past
// where the order ends: complete, short mid-batch, short on a batch boundary, and empty.
TEST(GrowingOrder, ReaderSeesEveryEntryAndTheEnd) {
  for (std::size_t const written : {0u, 1u, 1023u, 1024u, 2500u, 5000u}) {
    std::size_t const size = 5000;
    GrowingOrder order(size);
    std::size_t seen = 0;
    bool in_order = true;
    std::jthread reader([&] {
      while (auto const entry = order.at(seen)) {
        in_order = in_order && *entry == 3 * seen + 1;
        ++seen;
      }
    });
    for (std::size_t i = 0; i < written; ++i) order.append(3 * i + 1);
    order.finish();
    reader.join();
    EXPECT_EQ(seen, written) << written << " written";
    EXPECT_TRUE(in_order) << written << " written";
    order.finish();  // a second end changes nothing
    EXPECT_EQ(order.at(written > 0 ? written - 1 : 0).has_value(), written > 0);
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
