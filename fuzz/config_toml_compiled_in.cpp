// config.cpp as the harnesses link it: toml++ compiled in, with its checks as the shipped build has
// them (see the header). The shipped-library check below compiles config.cpp itself, unchanged.
#include "toml_as_shipped.hpp"
#include "config.cpp"
