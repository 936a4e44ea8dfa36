// Support code shared by the worker tasklets. The simulated device runs every tasklet inside its
// worker wrapper's call, so nothing here is needed at run time; the file defines no symbols.
