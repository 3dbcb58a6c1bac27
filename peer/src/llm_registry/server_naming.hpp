#pragma once
// How texts meant for the user name the attached LLM servers: by label (else
// kind) and address, and what is known to be wrong with them, so that an
// error caused by a local server says so instead of blaming the network.
#include <string>
#include <string_view>

#include "config/llm_server_entry.hpp"
#include "llm_registry/llm_registry.hpp"

namespace zurera {

// "{label} at {url}", or "{kind} at {url}" without a label; the URL without
// the credentials it may carry.
std::string attached_server_name(const LlmServerEntry& entry);

// Every registered server that has not answered yet or does not answer, in
// `order`, each as "the attached LLM server {name} has not answered yet" or
// "… is not answering ({why})", followed, when a model is named, by
// " ({model} may be one of its models)", or " ({model} is one of its models)"
// when its last listing held it; joined by "; ". Empty when every server answers.
std::string unready_servers_text(const LlmRegistry& registry, std::string_view model = {});

// Every registered server's name, in `order`, joined by ", ".
std::string attached_servers_text(const LlmRegistry& registry);

}  // namespace zurera
