// The one error type of the scene readers: a message that names the file, the place in it
// (a JSON pointer or a glTF element) and what was expected.
#pragma once

#include <stdexcept>
#include <string>

namespace render3d {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "file: place: what", leaving out the parts that are empty.
std::string FormatLoadError(const std::string& file, const std::string& place,
                            const std::string& what);

}  // namespace render3d
