// The brakkel executable.
#include "brakkel/entry.hpp"
#include "brakkel/start.hpp"

// Hands the converted process arguments to brakkel::main and returns its status.
int main(int argc, char** argv) { return brakkel::main(brakkel::process_arguments(argc, argv)); }
