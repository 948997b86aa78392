// Built only by the layering test: the state layer sees its own headers and those of the base layer.
#include "base/file_io.hpp"
#include "state/state_files.hpp"
