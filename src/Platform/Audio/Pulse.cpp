/*
 * Turns libpulse's callback interface into blocking calls with a time-out, and records sound from
 * a source. A caller starts an operation under the loop lock, then sleeps until the callback on
 * the loop thread has completed its call record, the connection dies or time runs out. The loop
 * lock guards libpulse's objects and a mutex guards the flags; where both are held the loop lock
 * is taken first, because callbacks already hold it when they reach for the mutex. Recorded sound
 * is instead pushed to a handler on the loop thread until the stream stops.
 */
#include "Platform/Audio/Pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Runtime/HostClock.h"

namespace mira {

// Shared by the loop thread and the calling threads. libpulse's callbacks hold a plain pointer to
// it, so it must stay at one address and outlive the loop.
struct PulseClient::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    std::mutex mu;  // guards the fields below and every pending call's `done`
    std::condition_variable cv;
    // Stays true once set, even after the connection is lost; connected() therefore looks at
    // `dead` as well.
    bool ready = false;
    // Final: a failed or terminated context does not come back, and this flag ends the waits of
    // pending calls early.
    bool dead = false;
    std::string lastError;
    std::function<void(uint32_t)> onSinkInputAdded;  // set and called under the loop lock

    // Wakes all waiters because calls from several threads share one condition variable; each then
    // checks its own `done`.
    void signal() { cv.notify_all(); }
};

namespace {

using Impl = PulseClient::Impl;

// Keeps the loop locked for a scope, unless we already are the loop thread (its lock is held there).
class LoopLock {
   public:
    // A null loop_ records that nothing was locked, so the destructor leaves the lock alone.
    // libpulse does not allow its lock to be taken from the loop thread.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }

   private:
    pa_threaded_mainloop* loop_;
};

// One pending request: the callback fills `result`, then sets `done` (under Impl::mu).
template <class R>
struct Call {
    Impl* impl;
    bool done = false;
    bool ok = false;
    // Filled on the loop thread without the mutex. Setting `done` under the mutex afterwards is
    // what makes it visible to the waiting thread, so read it only after run() has returned true.
    R result{};

    // To be called last in a callback: once `done` is set the waiter may go on, and only the loop
    // lock, held until the callback returns, keeps this object alive for the signal below.
    void finish(bool success) {
        {
            std::lock_guard lk(impl->mu);
            ok = success;
            done = true;
        }
        impl->signal();
    }
};

// Starts an operation and waits for its callback, at most `timeout` seconds. After a time-out
// the operation is cancelled under the loop lock, so its callback can no longer touch `call`.
template <class R, class Start>
bool run(Impl& impl, double timeout, Call<R>& call, Start start) {
    if (pa_threaded_mainloop_in_thread(impl.loop)) return false;  // would wait for ourselves
    pa_operation* op;
    {
        LoopLock lock(impl.loop);
        op = start(impl.ctx, &call);
    }
    // No operation means that the request was not even sent, so there is no callback to wait for.
    if (!op) return false;
    {
        std::unique_lock lk(impl.mu);
        // Waits without the loop lock, which the loop thread needs to deliver the answer. A lost
        // connection ends the wait at once instead of using up the time-out.
        impl.cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return call.done || impl.dead; });
    }
    // Getting the loop lock also waits for a callback in progress to return. `call` lives on the
    // caller's stack, so it must not go away before that.
    LoopLock lock(impl.loop);
    {
        std::lock_guard lk(impl.mu);
        // Looked at again under both locks, because the answer may have come in just after the
        // time-out; it then still counts.
        if (!call.done) pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    std::lock_guard lk(impl.mu);
    return call.done && call.ok;
}

// Completes a runSimple() call; libpulse passes a non-zero `success` when the server agreed.
void onSuccess(pa_context*, int success, void* user) { static_cast<Call<int>*>(user)->finish(success != 0); }

// For operations that answer only success or failure; `start` passes onSuccess and the call on.
template <class Start>
bool runSimple(Impl& impl, double timeout, Start start) {
    // The int result is a placeholder; only `ok` matters here.
    Call<int> call{&impl};
    return run(impl, timeout, call, [&](pa_context* c, Call<int>* call) { return start(c, call); });
}

std::string formatName(pa_sample_format_t f) {
    const char* n = pa_sample_format_to_string(f);
    return n ? n : "";
}

// Copies everything out of libpulse's record, which is valid only during the callback. Null
// strings become empty ones, since a std::string cannot be made from null.
PulseSinkInfo toSink(const pa_sink_info& i) {
    PulseSinkInfo s;
    s.index = i.index;
    s.name = i.name ? i.name : "";
    s.description = i.description ? i.description : "";
    s.monitorSource = i.monitor_source_name ? i.monitor_source_name : "";
    s.rate = i.sample_spec.rate;
    s.channels = i.sample_spec.channels;
    s.sampleFormat = formatName(i.sample_spec.format);
    s.muted = i.mute != 0;
    s.hardwareVolume = (i.flags & PA_SINK_HW_VOLUME_CTRL) != 0;
    s.ownerModule = i.owner_module;
    s.driver = i.driver ? i.driver : "";
    return s;
}

// The same copying as toSink(). monitorOfSink is empty for a source that is not the monitor of a
// sink, such as a microphone.
PulseSourceInfo toSource(const pa_source_info& i) {
    PulseSourceInfo s;
    s.index = i.index;
    s.name = i.name ? i.name : "";
    s.description = i.description ? i.description : "";
    s.monitorOfSink = i.monitor_of_sink_name ? i.monitor_of_sink_name : "";
    s.rate = i.sample_spec.rate;
    s.channels = i.sample_spec.channels;
    s.sampleFormat = formatName(i.sample_spec.format);
    s.muted = i.mute != 0;
    return s;
}

// Copies the text entries into a map. A value that is not valid text gives null from
// pa_proplist_gets and is left out.
std::map<std::string, std::string> properties(pa_proplist* p) {
    std::map<std::string, std::string> out;
    // The iterator's position: it must start as null, and libpulse moves it on at each call.
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(p, &state)) {
        if (const char* v = pa_proplist_gets(p, key)) out[key] = v;
    }
    return out;
}

// List callbacks: one call per item, then one with eol > 0 (or < 0 on error).
template <class Info, class Out, Out (*Convert)(const Info&)>
void onListItem(pa_context*, const Info* info, int eol, void* user) {
    // The cast must match the Call type given to run(); `Out` ties the two together, since the
    // void pointer carries no type.
    auto* call = static_cast<Call<std::vector<Out>>*>(user);
    if (eol) {
        // An error at the end fails the whole call, so items gathered before it are not handed on.
        call->finish(eol > 0);
        return;
    }
    if (info) call->result.push_back(Convert(*info));
}

PulseStreamInfo fromSinkInput(const pa_sink_input_info& i) {
    return PulseStreamInfo{i.index, i.sink, i.name ? i.name : "", properties(i.proplist)};
}
PulseStreamInfo fromSourceOutput(const pa_source_output_info& i) {
    return PulseStreamInfo{i.index, i.source, i.name ? i.name : "", properties(i.proplist)};
}
PulseModuleInfo fromModule(const pa_module_info& i) {
    return PulseModuleInfo{i.index, i.name ? i.name : "", i.argument ? i.argument : ""};
}

// Queries by name use the same list callback and yield one item at most in practice; an unknown
// name ends in an error and so gives nullopt.
template <class T>
std::optional<T> first(bool ok, std::vector<T>& items) {
    if (!ok || items.empty()) return std::nullopt;
    return std::move(items.front());
}

}  // namespace

// ---- connection

Result<std::shared_ptr<PulseClient>> PulseClient::connect(const std::string& server, double timeoutSeconds) {
    // An early return through this destroys the half-built client, whose destructor copes with a
    // missing loop or context.
    auto fail = [](int code, const std::string& why) -> Result<std::shared_ptr<PulseClient>> {
        return Error(kDomain, code, why);
    };
    std::shared_ptr<PulseClient> client(new PulseClient);
    client->timeout_ = timeoutSeconds;
    client->impl_ = std::make_unique<Impl>();
    Impl& impl = *client->impl_;
    impl.loop = pa_threaded_mainloop_new();
    if (!impl.loop) return fail(PA_ERR_INTERNAL, "could not create the PulseAudio loop");
    // Named so that a profile or a thread listing tells the sound server's thread apart.
    pa_threaded_mainloop_set_name(impl.loop, "pulse.loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Miravellon");
    impl.ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(impl.loop), "Miravellon", props);
    // The context works with its own copy, so the list is released whether or not the context was
    // made.
    pa_proplist_free(props);
    if (!impl.ctx) return fail(PA_ERR_INTERNAL, "could not create a PulseAudio context");
    // Installed before connecting so that no state change is missed. It runs on the loop thread
    // and only sets flags and wakes waiters; in-between states such as authorizing change nothing.
    pa_context_set_state_callback(
        impl.ctx,
        [](pa_context* c, void* user) {
            auto* impl = static_cast<Impl*>(user);
            pa_context_state_t st = pa_context_get_state(c);
            {
                std::lock_guard lk(impl->mu);
                if (st == PA_CONTEXT_READY) impl->ready = true;
                if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
                    impl->dead = true;
                    impl->lastError = pa_strerror(pa_context_errno(c));
                }
            }
            impl->signal();
        },
        &impl);
    // An empty server name lets libpulse choose its default server. With NOAUTOSPAWN a sound
    // server that is not running is reported as an error and not started. No loop lock is needed
    // yet, because the loop thread starts only below.
    if (pa_context_connect(impl.ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pa_context_errno(impl.ctx), std::string("PulseAudio: ") + pa_strerror(pa_context_errno(impl.ctx)));
    if (pa_threaded_mainloop_start(impl.loop) < 0) return fail(PA_ERR_INTERNAL, "could not start the PulseAudio loop");
    // Declared after `client`, so on failure the mutex is released before the client is destroyed,
    // whose destructor takes the loop lock and frees this mutex.
    std::unique_lock lk(impl.mu);
    bool settled =
        impl.cv.wait_for(lk, std::chrono::duration<double>(timeoutSeconds), [&] { return impl.ready || impl.dead; });
    // Neither ready nor dead in time. A server that refuses sets `dead` and is reported by the
    // next check with its own error text.
    if (!settled) return fail(PA_ERR_TIMEOUT, "the PulseAudio server did not answer in time");
    if (!impl.ready) return fail(PA_ERR_CONNECTIONREFUSED, "PulseAudio: " + impl.lastError);
    return client;
}

// Clears the state callback before letting go of the context, so that disconnecting does not call
// back into Impl. The loop lock is released before the loop is stopped: stopping waits for the
// loop thread, which could not finish without the lock. For the same reason this must not run on
// the loop thread.
PulseClient::~PulseClient() {
    if (!impl_) return;
    if (impl_->loop) {
        if (impl_->ctx) {
            LoopLock lock(impl_->loop);
            pa_context_set_state_callback(impl_->ctx, nullptr, nullptr);
            pa_context_disconnect(impl_->ctx);
            pa_context_unref(impl_->ctx);
        }
        pa_threaded_mainloop_stop(impl_->loop);
        pa_threaded_mainloop_free(impl_->loop);
    }
}

bool PulseClient::connected() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ready && !impl_->dead;
}

// ---- queries

std::optional<PulseServerInfo> PulseClient::serverInfo() {
    Call<PulseServerInfo> call{impl_.get()};
    bool ok = run(*impl_, timeout_, call, [](pa_context* c, Call<PulseServerInfo>* call) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* user) {
                // A null record is libpulse's way of saying that the query failed, so it finishes
                // the call without success.
                auto* call = static_cast<Call<PulseServerInfo>*>(user);
                auto text = [](const char* s) { return std::string(s ? s : ""); };
                if (i)
                    call->result = {text(i->server_name), text(i->server_version), text(i->default_sink_name),
                                    text(i->default_source_name)};
                call->finish(i != nullptr);
            },
            call);
    });
    if (!ok) return std::nullopt;
    return call.result;
}

namespace {
// Turns an empty name, as from a server without a default sink, into nullopt, so callers have one
// case to test.
std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}
}  // namespace

// This and the two getters below ask the server anew each time, so they block for up to the
// time-out and give nullopt on the loop thread.
std::optional<std::string> PulseClient::serverName() {
    auto info = serverInfo();
    return info ? nonEmpty(info->name) : std::nullopt;
}
std::optional<std::string> PulseClient::defaultSinkName() {
    auto info = serverInfo();
    return info ? nonEmpty(info->defaultSink) : std::nullopt;
}
std::optional<std::string> PulseClient::defaultSourceName() {
    auto info = serverInfo();
    return info ? nonEmpty(info->defaultSource) : std::nullopt;
}

// `name` is captured by reference, which holds because run() calls the lambda before it returns.
std::optional<PulseSinkInfo> PulseClient::sinkInfo(const std::string& name) {
    Call<std::vector<PulseSinkInfo>> call{impl_.get()};
    bool ok = run(*impl_, timeout_, call, [&](pa_context* c, auto* call) {
        return pa_context_get_sink_info_by_name(c, name.c_str(), onListItem<pa_sink_info, PulseSinkInfo, toSink>, call);
    });
    return first(ok, call.result);
}

std::optional<PulseSourceInfo> PulseClient::sourceInfo(const std::string& name) {
    Call<std::vector<PulseSourceInfo>> call{impl_.get()};
    bool ok = run(*impl_, timeout_, call, [&](pa_context* c, auto* call) {
        return pa_context_get_source_info_by_name(c, name.c_str(),
                                                  onListItem<pa_source_info, PulseSourceInfo, toSource>, call);
    });
    return first(ok, call.result);
}

namespace {
// Runs a whole-list query: `start(context, itemCallback, call)`. Empty on failure.
template <class Info, class Out, Out (*Convert)(const Info&), class Start>
std::vector<Out> list(Impl& impl, double timeout, Start start) {
    Call<std::vector<Out>> call{&impl};
    bool ok = run(impl, timeout, call, [&](pa_context* c, Call<std::vector<Out>>* call) {
        return start(c, onListItem<Info, Out, Convert>, call);
    });
    // Items collected before an error or a time-out are dropped with the call, so a list is either
    // complete or empty. Callers cannot tell a failed query from a list without items.
    return ok ? std::move(call.result) : std::vector<Out>{};
}
}  // namespace

std::vector<PulseSinkInfo> PulseClient::sinks() {
    return list<pa_sink_info, PulseSinkInfo, toSink>(*impl_, timeout_, pa_context_get_sink_info_list);
}

// The index in each item is the one moveSinkInput() takes, and its properties tell which program
// plays the stream.
std::vector<PulseStreamInfo> PulseClient::sinkInputs() {
    return list<pa_sink_input_info, PulseStreamInfo, fromSinkInput>(*impl_, timeout_,
                                                                    pa_context_get_sink_input_info_list);
}

std::vector<PulseStreamInfo> PulseClient::sourceOutputs() {
    return list<pa_source_output_info, PulseStreamInfo, fromSourceOutput>(*impl_, timeout_,
                                                                          pa_context_get_source_output_info_list);
}

std::vector<PulseModuleInfo> PulseClient::modules() {
    return list<pa_module_info, PulseModuleInfo, fromModule>(*impl_, timeout_, pa_context_get_module_info_list);
}

// ---- changes

bool PulseClient::setSinkMute(const std::string& name, bool muted) {
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_set_sink_mute_by_name(c, name.c_str(), muted ? 1 : 0, onSuccess, call);
    });
}

bool PulseClient::setDefaultSink(const std::string& name) {
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_set_default_sink(c, name.c_str(), onSuccess, call);
    });
}

// Suspending lets the server release the device behind the sink; passing false resumes it.
bool PulseClient::suspendSink(const std::string& name, bool suspend) {
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_suspend_sink_by_name(c, name.c_str(), suspend ? 1 : 0, onSuccess, call);
    });
}

bool PulseClient::moveSinkInput(uint32_t index, const std::string& sinkName) {
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_move_sink_input_by_name(c, index, sinkName.c_str(), onSuccess, call);
    });
}

bool PulseClient::moveSourceOutput(uint32_t index, const std::string& sourceName) {
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_move_source_output_by_name(c, index, sourceName.c_str(), onSuccess, call);
    });
}

// Replaces an earlier watcher; an empty function ends the watch. The watcher runs on the loop
// thread with the loop lock held, so it must be quick, and blocking calls of this client made from
// it fail at once. Work such as moving the new stream belongs on another thread.
bool PulseClient::watchNewSinkInputs(std::function<void(uint32_t)> onAdded) {
    bool on;
    {
        LoopLock lock(impl_->loop);
        impl_->onSinkInputAdded = std::move(onAdded);
        // Taken from the member because the parameter has been moved from; it picks the event mask
        // below, after the lock is released.
        on = static_cast<bool>(impl_->onSinkInputAdded);
        pa_context_set_subscribe_callback(
            impl_->ctx,
            [](pa_context*, pa_subscription_event_type_t t, uint32_t index, void* user) {
                auto* impl = static_cast<Impl*>(user);
                // One number holds both the kind of object and what happened to it, so each part
                // is masked out by itself. Changes and removals of sink inputs are ignored.
                if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
                    (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW && impl->onSinkInputAdded)
                    impl->onSinkInputAdded(index);
            },
            impl_.get());
    }
    return runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_subscribe(c, on ? PA_SUBSCRIPTION_MASK_SINK_INPUT : PA_SUBSCRIPTION_MASK_NULL, onSuccess,
                                    call);
    });
}

// The index returned is what unloadModule() needs later, so a caller that wants to undo this must
// keep it.
std::optional<uint32_t> PulseClient::loadModule(const std::string& name, const std::string& argument) {
    Call<uint32_t> call{impl_.get()};
    bool ok = run(*impl_, timeout_, call, [&](pa_context* c, Call<uint32_t>* call) {
        return pa_context_load_module(
            c, name.c_str(), argument.c_str(),
            [](pa_context*, uint32_t index, void* user) {
                auto* call = static_cast<Call<uint32_t>*>(user);
                call->result = index;
                // The server reports a module that could not be loaded with the invalid index and
                // not with a separate flag.
                call->finish(index != PA_INVALID_INDEX);
            },
            call);
    });
    if (!ok) return std::nullopt;
    return call.result;
}

// False when the server refused or did not answer. True means that it accepted, even if the module
// is still listed when the wait below runs out.
bool PulseClient::unloadModule(uint32_t index) {
    const bool accepted = runSimple(*impl_, timeout_, [&](pa_context* c, Call<int>* call) {
        return pa_context_unload_module(c, index, onSuccess, call);
    });
    if (!accepted) return false;
    // The server answers before it has removed the module; wait for that (within the time-out)
    // so that callers never see its sinks linger.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_);
    // A lost connection ends the wait, as the module list can no longer be asked for.
    while (connected() && std::chrono::steady_clock::now() < until) {
        const auto list = modules();
        if (std::none_of(list.begin(), list.end(), [&](const PulseModuleInfo& m) { return m.index == index; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- recording

struct PulseRecordStream::State {
    // Borrowed from the client, which the recording stream keeps alive through client_.
    Impl* impl = nullptr;
    pa_stream* stream = nullptr;
    PulseClient::OnData onData;
    std::function<void(const std::string&)> onFailed;
    std::function<double()> clock;  // set: read in place of the host clock
    // Bytes of one sample across all channels: 8 for stereo, as samples are 4-byte floats.
    size_t frameBytes = 0;
    double rate = 0;
    bool ready = false;  // under impl->mu
    bool failed = false;
};

namespace {
// Runs on the loop thread. onFailed is called only for a stream that was ready before; a failure
// during set-up reaches the caller as the result of record(), so it is not reported twice.
void onRecordState(pa_stream* s, void* user) {
    auto* st = static_cast<PulseRecordStream::State*>(user);
    pa_stream_state_t state = pa_stream_get_state(s);
    bool wasReady;
    {
        std::lock_guard lk(st->impl->mu);
        wasReady = st->ready;
        if (state == PA_STREAM_READY) st->ready = true;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) st->failed = true;
    }
    st->impl->signal();
    // Outside the mutex, so the handler may call connected(), which locks it.
    if (wasReady && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && st->onFailed)
        st->onFailed(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
}

void onRecordData(pa_stream* s, size_t, void* user) {
    auto* st = static_cast<PulseRecordStream::State*>(user);
    // What is readable now was all captured by now, so the first frame of a chunk was captured
    // at least as long ago as it and the chunks behind it last. The server's own latency figure
    // is not used: it is stale for the first second or two of a stream (by up to a second).
    // Nothing new is read from the server while this runs on its loop, so what is readable is
    // asked once: every call into the library costs a system call (its fork check).
    const size_t readable = pa_stream_readable_size(s);
    // size_t(-1) is libpulse's error value and must be caught before it is used as a length.
    if (readable == size_t(-1) || readable == 0) return;
    const double now = st->clock ? st->clock() : HostClock::now();
    // Example at 48000 Hz with three chunks of 480 frames: 1440 frames wait, so the chunks get now
    // - 0.030, now - 0.020 and now - 0.010 s. The clock is read once, which keeps these steps
    // even.
    size_t waiting = readable / st->frameBytes;  // frames readable at `now`, from the current chunk on
    size_t left = readable;
    while (left > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means that the buffer is empty; there is then nothing to drop either.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        const size_t frames = bytes / st->frameBytes;
        // The larger of the two keeps the time at least one whole chunk back, even if the chunk is
        // longer than the frames still counted.
        const double capturedBy = now - double(std::max(waiting, frames)) / st->rate;
        // A hole (data == nullptr) carries no samples, only its length.
        if (st->onData && frames) st->onData(static_cast<const float*>(data), frames, capturedBy);
        // Both counters are unsigned, so each subtraction is limited to what is left and cannot
        // wrap around.
        waiting -= std::min(waiting, frames);
        left -= std::min(left, bytes);
        // Only after the handler has run, since `data` is valid until the drop. A hole has to be
        // dropped too, or the next peek would return it again.
        pa_stream_drop(s);
    }
}
}  // namespace

// Settles the format, creates and connects the stream under the loop lock, then waits without it
// until the stream is ready. Data may reach onData on the loop thread before this returns.
Result<std::shared_ptr<PulseRecordStream>> PulseClient::record(const std::string& source,
                                                               const RecordOptions& options, OnData onData,
                                                               std::function<void(const std::string&)> onFailed) {
    auto fail = [](int code, const std::string& why) -> Result<std::shared_ptr<PulseRecordStream>> {
        return Error(kDomain, code, why);
    };
    if (pa_threaded_mainloop_in_thread(impl_->loop)) return fail(PA_ERR_BADSTATE, "cannot start recording from the audio thread");
    // Samples are floats in the machine's byte order, converted by the server if need be. A rate
    // or channel count of 0 in the options means that of the source, looked up next.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, options.rate, options.channels};
    if (!spec.rate || !spec.channels) {
        auto info = sourceInfo(source);
        // An unknown source is noticed here only when the format had to be looked up; otherwise
        // connecting the stream fails.
        if (!info) return fail(PA_ERR_NOENTITY, "no audio source named " + source);
        if (!spec.rate) spec.rate = info->rate;
        if (!spec.channels) spec.channels = info->channels;
    }
    if (!pa_sample_spec_valid(&spec)) return fail(PA_ERR_NOTSUPPORTED, "unsupported audio format for " + source);
    // PipeWire's Pulse server runs its whole graph at the period a recording's fragment asks
    // for; short periods are missed now and then on a busy machine without real-time priority,
    // and each miss loses a block of the sound. There a fragment keeps to the server's own period.
    double fragment = options.fragmentSeconds;
    // If the server does not answer this query, the fragment stays as asked.
    if (auto server = serverInfo(); server && server->name.find("PipeWire") != std::string::npos)
        fragment = std::max(fragment, kPipeWireFragmentSeconds);

    std::shared_ptr<PulseRecordStream> rec(new PulseRecordStream);
    // Keeps the connection alive for as long as the stream exists, so st.impl stays valid.
    rec->client_ = shared_from_this();
    rec->state_ = std::make_shared<PulseRecordStream::State>();
    rec->rate_ = spec.rate;
    rec->channels_ = spec.channels;
    rec->source_ = source;
    auto& st = *rec->state_;
    st.impl = impl_.get();
    st.onData = std::move(onData);
    st.onFailed = std::move(onFailed);
    st.clock = options.clock;
    st.frameBytes = pa_frame_size(&spec);
    st.rate = double(spec.rate);
    {
        // Held until the connect request is out, so the loop thread cannot run a callback on a
        // stream that is only half set up.
        LoopLock lock(impl_->loop);
        st.stream = pa_stream_new(impl_->ctx, options.streamName.c_str(), &spec, nullptr);
        if (!st.stream) return fail(pa_context_errno(impl_->ctx), std::string("PulseAudio: ") + pa_strerror(pa_context_errno(impl_->ctx)));
        pa_stream_set_state_callback(st.stream, onRecordState, &st);
        pa_stream_set_read_callback(st.stream, onRecordData, &st);
        pa_buffer_attr attr{};
        // All ones leaves a value to the server. tlength, prebuf and minreq matter for playback
        // only.
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        // The fragment sets how much sound arrives at a time: 0.01 s at 48000 Hz in stereo is 480
        // frames of 8 bytes, 3840 bytes. With the latency flag below the server adjusts the source
        // to it.
        attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(fragment * 1e6), &spec));
        // No automatic timing updates: nothing on the sound path reads the server's timing (see
        // onRecordData), and each update is a round trip that wakes the loop; latency() asks for one.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(st.stream, source.c_str(), &attr, flags) < 0) {
            // Saved first, because later calls on the context may change its error number.
            int code = pa_context_errno(impl_->ctx);
            rec->state_->onData = nullptr;
            return fail(code, std::string("PulseAudio: ") + pa_strerror(code));  // rec's destructor releases the stream
        }
    }
    {
        // The loop lock is free again by now; the loop thread needs it to run onRecordState(),
        // which sets the flags waited for.
        std::unique_lock lk(impl_->mu);
        impl_->cv.wait_for(lk, std::chrono::duration<double>(timeout_),
                           [&] { return st.ready || st.failed || impl_->dead; });
        // A time-out or a lost connection leaves `ready` false, so this covers them as well.
        if (!st.ready || st.failed) {
            lk.unlock();
            return fail(PA_ERR_UNKNOWN, "could not record from " + source);
        }
    }
    LoopLock lock(impl_->loop);
    // The server assigns the index while connecting, so it is read only once the stream is ready.
    rec->index_ = pa_stream_get_index(st.stream);
    return rec;
}

PulseRecordStream::~PulseRecordStream() { stop(); }

// Can be called again, as the null stream makes it return at once. The callbacks are removed under
// the loop lock, so when called from another thread no handler is running or will run once this
// returns.
void PulseRecordStream::stop() {
    if (!state_ || !state_->stream) return;
    LoopLock lock(client_->impl_->loop);
    pa_stream* s = state_->stream;
    state_->stream = nullptr;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    // Only a stream that is being set up or running has something to disconnect; a failed or ended
    // one is just released.
    if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
        pa_stream_disconnect(s);
    pa_stream_unref(s);
    // Frees whatever the handlers captured now, and not only when the stream object goes.
    state_->onData = nullptr;
    state_->onFailed = nullptr;
}

// Asks the server for fresh timing and waits for it, because the stream gets no automatic updates.
// This blocks for up to the client's time-out and gives nullopt on the loop thread.
std::optional<double> PulseRecordStream::latency() {
    if (!state_ || !state_->stream) return std::nullopt;
    Impl& impl = *client_->impl_;
    Call<int> call{&impl};
    const bool updated = run(impl, client_->timeout(), call, [&](pa_context*, Call<int>* call) -> pa_operation* {
        // Checked again under the loop lock, since stop() may have run on another thread after the
        // first check. Returning null makes run() fail without waiting.
        if (!state_->stream) return nullptr;
        return pa_stream_update_timing_info(
            state_->stream, [](pa_stream*, int success, void* user) { static_cast<Call<int>*>(user)->finish(success != 0); },
            call);
    });
    if (!updated) return std::nullopt;
    LoopLock lock(impl.loop);
    // The lock was free during the wait, so the stream may have been stopped in the meantime.
    if (!state_->stream) return std::nullopt;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(state_->stream, &usec, &negative) != 0) return std::nullopt;
    // A negative latency is reported as 0; otherwise microseconds become seconds, 25000 giving
    // 0.025.
    return negative ? 0.0 : double(usec) * 1e-6;
}

}  // namespace mira
