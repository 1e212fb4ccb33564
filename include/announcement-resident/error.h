#ifndef ANNOUNCEMENT_RESIDENT_ERROR_H_
#define ANNOUNCEMENT_RESIDENT_ERROR_H_

#include <stdexcept>

#include "announcement-resident/export.h"

namespace announcement_resident {

// Thrown when the player cannot be started, speaks another protocol, or no
// longer takes input. The message is one line meant for a person.
class ANNOUNCEMENT_RESIDENT_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_ERROR_H_
