// Placeholder until the Matlab reader and writer land.
#include "heightfield.h"
int read_matlab(height_grid&, const std::string&) { throw fatal_error("Matlab files are not supported yet\n"); }
int write_matlab(const height_grid&, const std::string&, const std::string&) { throw fatal_error("Matlab files are not supported yet\n"); }
height_grid parse_matlab(std::span<const std::uint8_t>) { throw fatal_error("Matlab files are not supported yet\n"); }
