// Placeholder until the GIF reader and writer land.
#include "heightfield.h"
int read_gif(height_grid&, const std::string&) { throw fatal_error("GIF files are not supported yet\n"); }
int write_gif(const height_grid&, const std::string&) { throw fatal_error("GIF files are not supported yet\n"); }
height_grid parse_gif(std::span<const std::uint8_t>, const std::string&) { throw fatal_error("GIF files are not supported yet\n"); }
