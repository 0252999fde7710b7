#pragma once
// The stack's task queues for the bridge's peers (native types: include
// only from .cpp files built with kx_webrtc_native). Each peer's stack
// makes an encoder queue per audio sender and a pacer and a transport
// controller queue per connection, each on a thread of its own, and every
// 20 ms frame hops through all of them: with many peers the process spends
// its time waking threads. Those queues of every bridge peer share one
// thread instead, which drains each frame's tasks of all peers in one go;
// the stack's other queues keep threads of their own. For the same reason
// every bridge peer's stack runs on one network and one worker thread.
#include <api/task_queue/task_queue_factory.h>
#include <rtc_base/thread.h>

#include <memory>

namespace kx::rtcbridge {

// A task queue factory that puts the queues named above on the shared
// thread and makes the others with fallback.
std::unique_ptr<::webrtc::TaskQueueFactory> sharedTaskQueues(std::unique_ptr<::webrtc::TaskQueueFactory> fallback);

// The bridge's network and worker threads, started on first use and never
// stopped (peers may still be closing while the process exits).
struct stackThreads {
  rtc::Thread* network;
  rtc::Thread* worker;
};
const stackThreads& sharedStackThreads();

}  // namespace kx::rtcbridge
