#pragma once

#include <string_view>

namespace vfp
{

// std::string_view's substr and compare may throw; these never do.
inline bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.data() != nullptr &&
           std::string_view(text.data(), prefix.size()) == prefix;
}

inline std::string_view afterPrefix(std::string_view text, std::string_view prefix)
{
    text.remove_prefix(prefix.size());
    return text;
}

} // namespace vfp
