#pragma once

// Ownership of libpulse handles for the code that talks to the sound server
// (the wave-input backend, the level monitor): each handle freed or unreffed
// once by its owner, and the threaded loop's lock held for a scope.

#include <pulse/pulseaudio.h>

#include <memory>

namespace Platform::Pulse {

struct MainloopFree
{
    void operator()(pa_threaded_mainloop *m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref
{
    void operator()(pa_context *c) const { pa_context_unref(c); }
};
struct StreamUnref
{
    void operator()(pa_stream *s) const { pa_stream_unref(s); }
};
struct OperationUnref
{
    void operator()(pa_operation *o) const { pa_operation_unref(o); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

class LoopLock
{
public:
    explicit LoopLock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

} // namespace Platform::Pulse
