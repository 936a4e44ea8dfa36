# The cycle-profile file: one message whose root is a Profile. A sample's step has the layout of a
# package's profile step.
@0x912d34d5c0482a0f;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("txu_package::profile_capnp");

using Package = import "application.capnp";

struct Profile {                                 # 2 data words, 1 pointer
  version @0 :UInt32;                            # byte 0, always 5
  clockHz @1 :UInt64;                            # byte 8
  tiles @2 :List(TileProfile);                   # pointer 0
}

struct TileProfile {                             # 1 data word, 1 pointer
  tile @0 :UInt32;                               # byte 0
  samples @1 :List(CycleSample);                 # pointer 0
}

struct CycleSample {                             # 1 data word, 1 pointer
  start @0 :UInt32;                              # byte 0
  end @1 :UInt32;                                # byte 4
  step @2 :Package.ProfileStepPlan;              # pointer 0
}
