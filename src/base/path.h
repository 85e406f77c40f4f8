// Slash-separated paths, handled lexically (the file system is never asked):
// the form in which agent, avatar, prompt and audit file paths are built.
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brinmoor::path {

// The shortest equivalent path: repeated "/" collapse to one, "." elements
// vanish, ".." removes the element before it (a leading ".." of a relative
// path stays; "/.." is "/"), no trailing "/" except for "/" itself; an empty
// result is ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/", then cleaned; "" when every
// element is empty. Join({"./agents/", "tutor", "agent.json"}) is
// "agents/tutor/agent.json".
std::string Join(std::initializer_list<std::string_view> elems);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string Dir(std::string_view path);

}  // namespace brinmoor::path
