#ifndef ANNOUNCEMENT_RESIDENT_EXPORT_H_
#define ANNOUNCEMENT_RESIDENT_EXPORT_H_

// Marks what the shared client library exports. It is built with every other
// symbol hidden, so its internals can change without touching what hosts
// link.
#define ANNOUNCEMENT_RESIDENT_EXPORT __attribute__((visibility("default")))

#endif  // ANNOUNCEMENT_RESIDENT_EXPORT_H_
