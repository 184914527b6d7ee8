// Placeholder until the POT reader and writer land.
#include "heightfield.h"
int read_pot(height_grid&, const std::string&) { throw fatal_error("POT files are not supported yet\n"); }
int write_pot(const height_grid&, const std::string&) { throw fatal_error("POT files are not supported yet\n"); }
height_grid parse_pot(std::span<const std::uint8_t>, const std::string&) { throw fatal_error("POT files are not supported yet\n"); }
