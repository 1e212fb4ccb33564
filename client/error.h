#ifndef CLIENT_ERROR_H_
#define CLIENT_ERROR_H_

#include <stdexcept>

namespace host {

// Thrown when the player cannot be started, speaks another protocol, or no
// longer takes input. The message is one line meant for a person.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace host

#endif  // CLIENT_ERROR_H_
