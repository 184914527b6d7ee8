// Placeholder until the Targa reader and writer land.
#include "heightfield.h"
int read_tga(height_grid&, const std::string&, const read_options&) { throw fatal_error("Targa files are not supported yet\n"); }
int write_tga(const height_grid&, const std::string&) { throw fatal_error("Targa files are not supported yet\n"); }
std::optional<height_grid> parse_tga(std::span<const std::uint8_t>, const std::string&, const read_options&) { throw fatal_error("Targa files are not supported yet\n"); }
