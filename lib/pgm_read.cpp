// Placeholder until the PGM reader lands.
#include "heightfield.h"
int read_by_signature(height_grid&, const std::string&, const read_options&) { throw fatal_error("reading is not supported yet\n"); }
height_grid parse_pgm(std::span<const std::uint8_t>, const read_options&) { throw fatal_error("reading is not supported yet\n"); }
