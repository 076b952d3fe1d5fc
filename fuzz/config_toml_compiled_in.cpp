// config.cpp as the harnesses link it: toml++ compiled in, with its checks as the shipped build has
// them (see the header). config_shipped_check compiles config.cpp itself, unchanged.
#include "toml_as_shipped.hpp"  // first: it must come before toml++ is seen

#include "config.cpp"
