// The live chart page served at / by --serve (apps/web/live.html, built in).
#pragma once

#include <string_view>

namespace record {

extern const std::string_view kLivePage;

}  // namespace record
