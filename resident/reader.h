#ifndef RESIDENT_READER_H_
#define RESIDENT_READER_H_

// The command reader: the program's second thread, which reads the host's
// frames and applies each to the shared state.

#include <cstdio>
#include <memory>

namespace resident {

class EventQueue;
class State;

// Reads frames from `in` until it ends, a Quit arrives or a frame is
// malformed; applies each to `state` through its operations, which queue
// the "loaded", "busy" and "invalid" events on `events`. Before a frame that
// may be answered it waits for room in `events`, so a host that reads no
// events stops being read. A Load payload that cannot be allocated, and a
// queue closed while the reader waits for room, end the channel like a
// malformed frame. Reads `in` without its stream lock: nothing else may use
// the stream meanwhile. Sets state.quit before it returns and queues
// nothing on the way out. Runs on the reader thread.
void ReadCommands(std::FILE* in, EventQueue& events, State& state);

// The reader thread's body: ReadCommands on its own counted references to
// the state and the queue, released when the channel ends.
void Commands(std::shared_ptr<State> state, std::shared_ptr<EventQueue> events,
              std::FILE* in);

}  // namespace resident

#endif  // RESIDENT_READER_H_
