#include "core/ws/actions/action_params.hpp"

#include "core/base/text.hpp"

namespace corvane::ws {

std::optional<std::string> string_param(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_param(const nlohmann::json& params, std::string_view name) {
  return string_param(params, name).value_or(std::string());
}

std::string trimmed_param(const nlohmann::json& params, std::string_view name) {
  return std::string(text::trim_white(text_param(params, name)));
}

}  // namespace corvane::ws
