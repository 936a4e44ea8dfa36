# The application package file: one message whose root is an Application.
# Field ordinals are declared so that every field lands at its fixed data offset or pointer index;
# the comment after each field gives that position.
@0x8d7eba6a55b22401;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("txu_package::application_capnp");

struct Application {                             # 2 data words, 12 pointers
  version @0 :UInt32;                            # byte 0, always 5
  compilerVersion @1 :Text;                      # pointer 0
  target @2 :Text;                               # pointer 1, always "txu21"
  tileMemoryBase @3 :UInt32;                     # byte 4, always 0x4C000
  tileMemorySize @4 :UInt32;                     # byte 8, always 0x9C000
  tiles @5 :List(TileImage);                     # pointer 2
  inputs @6 :List(Binding);                      # pointer 3
  outputs @7 :List(Binding);                     # pointer 4
  weights @8 :List(Binding);                     # pointer 5
  hostExchange @9 :HostExchange;                 # pointer 6
  entryPoints @10 :List(EntryPoint);             # pointer 7
  deviceConfigWrites @11 :List(DeviceConfigWrite);  # pointer 8
  profileTiles @12 :List(TileProfilePlan);       # pointer 9
  debugSymbols @13 :List(DebugSymbol);           # pointer 10
  debugRegions @14 :List(DebugRegion);           # pointer 11
}

struct TileImage {                               # 2 data words, 1 pointer
  physicalTile @0 :UInt32;                       # byte 0
  entryAddress @1 :UInt32;                       # byte 4
  reserved @2 :UInt32;                           # byte 8
  runtimeStateBase @3 :UInt32;                   # byte 12
  segments @4 :List(Segment);                    # pointer 0
}

struct Segment {                                 # 2 data words, 1 pointer
  address @0 :UInt32;                            # byte 0
  memorySize @1 :UInt32;                         # byte 4
  flags @2 :UInt32;                              # byte 8
  data @3 :Data;                                 # pointer 0
}

struct Binding {                                 # 0 data words, 4 pointers
  name @0 :Text;                                 # pointer 0
  elementType @1 :Text;                          # pointer 1
  shape @2 :List(UInt32);                        # pointer 2
  slices @3 :List(RegionSlice);                  # pointer 3
}

struct RegionSlice {                             # 3 data words, 0 pointers
  tile @0 :UInt32;                               # byte 0
  address @1 :UInt32;                            # byte 4
  offset @2 :UInt64;                             # byte 8
  size @3 :UInt64;                               # byte 16
}

struct HostExchange {                            # 2 data words, 3 pointers
  startupMark @0 :UInt32;                        # byte 0
  commandPage @1 :UInt32;                        # byte 4
  commandOffset @2 :UInt64;                      # byte 8
  pages @3 :List(HostPage);                      # pointer 0
  requiredPages @4 :List(UInt32);                # pointer 1
  calls @5 :List(HostCall);                      # pointer 2
}

struct HostPage {                                # 2 data words, 0 pointers
  id @0 :UInt32;                                 # byte 0
  size @1 :UInt64;                               # byte 8
}

struct HostCall {                                # 2 data words, 5 pointers
  name @0 :Text;                                 # pointer 0
  command @1 :UInt32;                            # byte 0
  phases @2 :UInt32;                             # byte 4
  invocations @3 :UInt32 = 1;                    # byte 8, stored XOR 1
  inputs @4 :List(HostSlice);                    # pointer 1
  outputs @5 :List(HostSlice);                   # pointer 2
  inputBatchEnds @6 :List(UInt32);               # pointer 3
  outputBatchEnds @7 :List(UInt32);              # pointer 4
}

struct HostSlice {                               # 4 data words, 0 pointers
  page @0 :UInt32;                               # byte 0
  pageOffset @1 :UInt64;                         # byte 8
  bufferOffset @2 :UInt64;                       # byte 16
  length @3 :UInt64;                             # byte 24
}

struct EntryPoint {                              # 1 data word, 1 pointer
  reserved0 @0 :UInt32;                          # byte 0
  reserved1 @1 :UInt32;                          # byte 4
  name @2 :Text;                                 # pointer 0
}

struct DeviceConfigWrite {                       # 1 data word, 0 pointers
  address @0 :UInt32;                            # byte 0
  value @1 :UInt32;                              # byte 4
}

struct DebugSymbol {                             # 1 data word, 1 pointer
  address @0 :UInt32;                            # byte 0
  name @1 :Text;                                 # pointer 0
}

struct DebugRegion {                             # 2 data words, 1 pointer
  tile @0 :UInt32;                               # byte 0, 0xFFFFFFFF: shared by all tiles
  start @1 :UInt32;                              # byte 4
  size @2 :UInt32;                               # byte 8
  name @3 :Text;                                 # pointer 0
}

struct TileProfilePlan {                         # 1 data word, 1 pointer
  tile @0 :UInt32;                               # byte 0
  steps @1 :List(ProfileStepPlan);               # pointer 0
}

enum ProfileStepKind {
  exchange @0;
  work @1;
  sync @2;
  idle @3;
}

enum ProfileActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

struct ProfileStepPlan {                         # 3 data words, 4 pointers
  index @0 :UInt32;                              # byte 0
  region @1 :UInt32;                             # byte 4
  auxA @2 :UInt32;                               # byte 8
  label @3 :Text;                                # pointer 0
  kind @4 :ProfileStepKind;                      # byte 12
  kindName @5 :Text;                             # pointer 1
  auxB @6 :UInt32;                               # byte 16
  metadata @7 :List(ProfileMetadata);            # pointer 2
  activities @8 :List(ProfileExchangeActivity);  # pointer 3
}

struct ProfileMetadata {                         # 0 data words, 2 pointers
  key @0 :Text;                                  # pointer 0
  value @1 :Text;                                # pointer 1
}

struct ProfileExchangeActivity {                 # 2 data words, 0 pointers
  kind @0 :ProfileActivityKind;                  # byte 0
  startCycle @1 :UInt32;                         # byte 4
  endCycle @2 :UInt32;                           # byte 8
  detail @3 :UInt16;                             # byte 2
  flag @4 :Bool;                                 # bit 96
}
