#include "ha/config.hpp"

namespace karvo::ha {

HaConfig HaConfig::parse(std::string_view) { throw HaError::config("Failed to parse config: reader not built yet"); }

}  // namespace karvo::ha
