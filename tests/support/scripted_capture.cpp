/*
 * Plays a capture device behind a table of plain functions. The table's context leads BeginSession
 * to the script, and each session, endpoint and client handle then carries its own pointer to it.
 * The opening calls note themselves in the call record and fail where the test's fields say so.
 * Packet calls serve pushed packets first and the generated stream after them: GetNextPacketSize
 * looks, GetBuffer hands out, and ReleaseBuffer alone removes. One mutex and one condition
 * variable connect the test's thread with the capture thread.
 */
#include "support/scripted_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

// Failure codes as Core Audio would give them.
namespace {
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);             // E_FAIL
constexpr int32_t kDeviceInvalidated = static_cast<int32_t>(0x88890004u);  // device gone
}  // namespace

// Made by BeginSession and deleted by EndSession. GetEndpoint fails unless listed is set, which
// holds from ListEndpoints to ReleaseEndpointList.
struct CaptureScript::Session {
  CaptureScript* script;
  bool listed = false;
};

struct CaptureScript::Endpoint {
  CaptureScript* script;
  uint32_t index;
};

// The flags enforce the order of the set-up: GetCaptureClient needs initialized, StartStream needs
// captureClient, and the packet calls need started. A skipped step therefore shows up as a failure
// of a later call.
struct CaptureScript::Client {
  CaptureScript* script;
  uint32_t index;
  bool initialized = false;
  bool captureClient = false;
  bool started = false;
};

CaptureScript::CaptureScript() {
  // The table holds this object's address, so the script must stay in place and outlive whatever
  // uses the table.
  table.context = this;
  table.BeginSession = &BeginSession;
  table.EndSession = &EndSession;
  table.ListEndpoints = &ListEndpoints;
  table.ReleaseEndpointList = &ReleaseEndpointList;
  table.GetEndpoint = &GetEndpoint;
  table.GetFriendlyName = &GetFriendlyName;
  table.ReleaseEndpoint = &ReleaseEndpoint;
  table.Activate = &Activate;
  table.GetMixFormat = &GetMixFormat;
  table.Initialize = &Initialize;
  table.SetEventHandle = &SetEventHandle;
  table.GetCaptureClient = &GetCaptureClient;
  table.StartStream = &StartStream;
  table.StopStream = &StopStream;
  table.ReleaseClient = &ReleaseClient;
  table.WaitForData = &WaitForData;
  table.GetNextPacketSize = &GetNextPacketSize;
  table.GetBuffer = &GetBuffer;
  table.ReleaseBuffer = &ReleaseBuffer;
}

CaptureScript::~CaptureScript() = default;

// Takes the mutex itself, and the mutex is not recursive: call it before locking, as the functions
// below do. Code that already holds the lock appends to calls directly.
void CaptureScript::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(std::move(call));
}

void CaptureScript::Push(ScriptedPacket packet) {
  std::lock_guard<std::mutex> lock(mutex);
  packets.push_back(std::move(packet));
  // Stays set until a wait uses it up, so a packet pushed while nobody waits still ends the next
  // wait at once.
  signalled = true;
  changed.notify_all();
}

// Replaces what was left of an earlier stream rather than adding to it, while streamNext runs on,
// so the sample values continue from the earlier packets. Stream(3, 480) makes a buffer of 7,680
// floats and signals once for all three packets. The buffer may move here, so no streamed packet
// may be handed out at the time.
void CaptureScript::Stream(int packets, uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex);
  streamLeft = packets;
  streamFrames = frames;
  streamBuffer.assign(static_cast<std::size_t>(frames) * 16, 0.0f);
  signalled = true;
  changed.notify_all();
}

void CaptureScript::FailSizeQueries(int n) {
  std::lock_guard<std::mutex> lock(mutex);
  sizeFailures = n;
}

void CaptureScript::FailBufferFetches(int n) {
  std::lock_guard<std::mutex> lock(mutex);
  bufferFailures = n;
}

// Drops a signal not yet used, so the next wait lasts its full time. Queued packets stay in the
// queue, where they can no longer be fetched.
void CaptureScript::Unplug() {
  std::lock_guard<std::mutex> lock(mutex);
  unplugged = true;
  signalled = false;
}

void CaptureScript::Hold() {
  std::lock_guard<std::mutex> lock(mutex);
  held = true;
}

void CaptureScript::Release() {
  std::lock_guard<std::mutex> lock(mutex);
  held = false;
  changed.notify_all();
}

// Looks at pushed packets only; streamed ones still to come do not hold it up. An empty queue
// gives true at once.
bool CaptureScript::WaitDrained(double seconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return packets.empty(); });
}

// A wait is counted when it begins, so true means that the n-th wait was entered, not that it has
// ended.
bool CaptureScript::WaitForWaits(int n, double seconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this, n] { return waits >= n; });
}

std::vector<std::string> CaptureScript::Calls() const {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

int CaptureScript::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mutex);
  return openHandles;
}

int CaptureScript::WaitCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return waits;
}

int CaptureScript::SizeQueryCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sizeQueries;
}

int32_t CaptureScript::BeginSession(void* context, void** session) {
  CaptureScript* script = static_cast<CaptureScript*>(context);
  script->Record("BeginSession");
  // A failed call leaves before the handle count is raised, so the caller has nothing to release.
  // The other calls that create handles keep the same rule.
  if (script->beginFails) return kFail;
  std::lock_guard<std::mutex> lock(script->mutex);
  ++script->openHandles;
  *session = new Session{script};
  return 0;
}

void CaptureScript::EndSession(void* session) {
  Session* s = static_cast<Session*>(session);
  CaptureScript* script = s->script;
  script->Record("EndSession");
  std::lock_guard<std::mutex> lock(script->mutex);
  --script->openHandles;
  delete s;
}

int32_t CaptureScript::ListEndpoints(void* session, uint32_t* count) {
  Session* s = static_cast<Session*>(session);
  CaptureScript* script = s->script;
  script->Record("ListEndpoints");
  {
    // Waiting gives up the mutex, so Release can get in to clear held. The block ends before the
    // lock is taken again below, which would otherwise deadlock.
    std::unique_lock<std::mutex> lock(script->mutex);
    script->changed.wait(lock, [script] { return !script->held; });
  }
  if (script->listFails) return kFail;
  std::lock_guard<std::mutex> lock(script->mutex);
  // The list has no object of its own but counts as a handle, so a missing ReleaseEndpointList
  // shows in OpenHandles.
  ++script->openHandles;
  s->listed = true;
  *count = static_cast<uint32_t>(script->endpoints.size());
  return 0;
}

void CaptureScript::ReleaseEndpointList(void* session) {
  Session* s = static_cast<Session*>(session);
  CaptureScript* script = s->script;
  script->Record("ReleaseEndpointList");
  std::lock_guard<std::mutex> lock(script->mutex);
  --script->openHandles;
  s->listed = false;
}

int32_t CaptureScript::GetEndpoint(void* session, uint32_t index, void** endpoint) {
  Session* s = static_cast<Session*>(session);
  CaptureScript* script = s->script;
  script->Record("GetEndpoint " + std::to_string(index));
  // The range check comes before getFails is read, so an index past the end fails instead of
  // reading outside the vector.
  if (!s->listed || index >= script->endpoints.size() || script->endpoints[index].getFails) {
    return kFail;
  }
  std::lock_guard<std::mutex> lock(script->mutex);
  ++script->openHandles;
  *endpoint = new Endpoint{script, index};
  return 0;
}

void CaptureScript::GetFriendlyName(void* endpoint, char* name, uint32_t size) {
  Endpoint* e = static_cast<Endpoint*>(endpoint);
  CaptureScript* script = e->script;
  script->Record("GetFriendlyName " + std::to_string(e->index));
  const ScriptedEndpoint& info = script->endpoints[e->index];
  // Besides the missing name, this stops a size of 0, for which size - 1 below would wrap to a
  // huge number.
  if (!info.nameAvailable || size == 0) return;
  // Cuts the name to leave room for the ending zero: 10 characters into a buffer of 8 copy 7 and
  // put the zero at name[7].
  std::size_t n = info.name.size() < size - 1 ? info.name.size() : size - 1;
  std::memcpy(name, info.name.data(), n);
  name[n] = '\0';
}

void CaptureScript::ReleaseEndpoint(void* endpoint) {
  Endpoint* e = static_cast<Endpoint*>(endpoint);
  CaptureScript* script = e->script;
  script->Record("ReleaseEndpoint " + std::to_string(e->index));
  std::lock_guard<std::mutex> lock(script->mutex);
  --script->openHandles;
  delete e;
}

// The client keeps the endpoint's index, not its handle, so the endpoint can be released while the
// client lives on.
int32_t CaptureScript::Activate(void* endpoint, void** client) {
  Endpoint* e = static_cast<Endpoint*>(endpoint);
  CaptureScript* script = e->script;
  script->Record("Activate " + std::to_string(e->index));
  if (script->endpoints[e->index].activateFails) return kFail;
  std::lock_guard<std::mutex> lock(script->mutex);
  ++script->openHandles;
  *client = new Client{script, e->index};
  return 0;
}

int32_t CaptureScript::GetMixFormat(void* client, CaptureFormat* format) {
  Client* c = static_cast<Client*>(client);
  c->script->Record("GetMixFormat");
  const ScriptedEndpoint& info = c->script->endpoints[c->index];
  if (info.mixFormatFails) return kFail;
  *format = info.format;
  return 0;
}

int32_t CaptureScript::Initialize(void* client, int64_t bufferDuration, int64_t periodicity) {
  Client* c = static_cast<Client*>(client);
  c->script->Record("Initialize " + std::to_string(bufferDuration) + " " +
                    std::to_string(periodicity));
  // The test's code is passed on unchanged, and initialized stays false, so a caller that carries
  // on regardless fails in GetCaptureClient.
  if (c->script->initializeResult != 0) return c->script->initializeResult;
  c->initialized = true;
  return 0;
}

void CaptureScript::SetEventHandle(void* client, void* session) {
  Client* c = static_cast<Client*>(client);
  // The result cannot report a missing session, since there is none, so the recorded text tells
  // the two cases apart.
  c->script->Record(session != nullptr ? "SetEventHandle" : "SetEventHandle without session");
}

int32_t CaptureScript::GetCaptureClient(void* client) {
  Client* c = static_cast<Client*>(client);
  c->script->Record("GetCaptureClient");
  if (c->script->captureClientFails || !c->initialized) return kFail;
  c->captureClient = true;
  return 0;
}

int32_t CaptureScript::StartStream(void* client) {
  Client* c = static_cast<Client*>(client);
  c->script->Record("StartStream");
  if (c->script->startFails || !c->captureClient) return kFail;
  c->started = true;
  return 0;
}

void CaptureScript::StopStream(void* client) {
  Client* c = static_cast<Client*>(client);
  c->script->Record("StopStream");
  c->started = false;
}

void CaptureScript::ReleaseClient(void* client) {
  Client* c = static_cast<Client*>(client);
  CaptureScript* script = c->script;
  script->Record("ReleaseClient");
  std::lock_guard<std::mutex> lock(script->mutex);
  --script->openHandles;
  delete c;
}

// Plays an auto-reset event. The lock is held from the record to the end, apart from the wait
// itself, so a Push comes either before the check of signalled or wakes the wait.
void CaptureScript::WaitForData(void* session, void* client, uint32_t milliseconds) {
  Client* c = static_cast<Client*>(client);
  CaptureScript* script = c->script;
  (void)session;
  std::unique_lock<std::mutex> lock(script->mutex);
  if (script->calls.empty() || script->calls.back() != "WaitForData " + std::to_string(milliseconds)) {
    // Consecutive equal waits are recorded once; the count keeps them all.
    script->calls.push_back("WaitForData " + std::to_string(milliseconds));
  }
  ++script->waits;
  // Wakes WaitForWaits, which watches the count just raised.
  script->changed.notify_all();
  // The condition keeps other notifications, such as those of Release or ReleaseBuffer, from
  // ending the wait early.
  script->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [script] { return script->signalled; });
  // One wait uses up the signal however many packets were pushed: after two pushes only one wait
  // returns early, so the caller has to fetch until the size is 0.
  script->signalled = false;
}

int32_t CaptureScript::GetNextPacketSize(void* client, uint32_t* frames) {
  Client* c = static_cast<Client*>(client);
  CaptureScript* script = c->script;
  std::lock_guard<std::mutex> lock(script->mutex);
  // Counted before the checks, so failed queries count too.
  ++script->sizeQueries;
  if (!c->started || script->unplugged) return kDeviceInvalidated;
  // A failure is used up only while a pushed packet waits. After FailSizeQueries(2) and one push,
  // two queries fail and the third gives the packet's size; queries on an empty queue change
  // nothing.
  if (script->sizeFailures > 0 && !script->packets.empty()) {
    --script->sizeFailures;
    return kFail;
  }
  if (!script->packets.empty()) {
    *frames = script->packets.front().frames;
  } else {
    *frames = script->streamLeft > 0 ? script->streamFrames : 0;
  }
  return 0;
}

int32_t CaptureScript::GetBuffer(void* client, CapturePacket* packet) {
  Client* c = static_cast<Client*>(client);
  CaptureScript* script = c->script;
  std::lock_guard<std::mutex> lock(script->mutex);
  // packetOut allows one packet at a time: a second fetch before the release fails.
  if (!c->started || script->unplugged || script->packetOut) return kDeviceInvalidated;
  if (script->packets.empty()) {
    if (script->streamLeft == 0) return kDeviceInvalidated;
    // The first streamed packet holds 1.0 at position 100,000, the third 3.0 at 300,000, so a lost
    // or repeated packet can be seen in the samples.
    std::fill(script->streamBuffer.begin(), script->streamBuffer.end(),
              static_cast<float>(script->streamNext + 1));
    packet->data = script->streamBuffer.data();
    packet->frames = script->streamFrames;
    packet->flags = 0;
    packet->counterPosition = static_cast<uint64_t>(script->streamNext + 1) * 100000;
    script->packetOut = true;
    return 0;
  }
  // The packet stays at the front and is not marked as out, so a later fetch gets the same one.
  // Streamed packets never reach this check.
  if (script->bufferFailures > 0) {
    --script->bufferFailures;
    return kFail;
  }
  // The caller reads the queue's own data without a copy. A Push in the meantime is harmless,
  // because adding at the end of a deque leaves references to its elements valid.
  const ScriptedPacket& next = script->packets.front();
  packet->data = next.data.empty() ? nullptr : next.data.data();
  packet->frames = next.frames;
  packet->flags = next.flags;
  packet->counterPosition = next.counterPosition;
  script->packetOut = true;
  return 0;
}

void CaptureScript::ReleaseBuffer(void* client, uint32_t frames) {
  Client* c = static_cast<Client*>(client);
  CaptureScript* script = c->script;
  std::lock_guard<std::mutex> lock(script->mutex);
  // The release must give back the whole packet. A wrong count, or a release with nothing handed
  // out, goes into the call record, and the packet stays where it is.
  uint32_t expected = script->packets.empty() ? script->streamFrames : script->packets.front().frames;
  if (!script->packetOut || frames != expected) {
    script->calls.push_back("ReleaseBuffer out of turn " + std::to_string(frames));
    return;
  }
  script->packetOut = false;
  if (!script->packets.empty()) {
    script->packets.pop_front();
  } else {
    --script->streamLeft;
    ++script->streamNext;
  }
  // Lets WaitDrained look at the queue again.
  script->changed.notify_all();
}
