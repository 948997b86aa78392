// Built only by the layering test: the state layer must not see the headers of a command layer.
#include "commands/ipfs/ipfs_commands.hpp"
#include "state/state_files.hpp"
