// Connecting, sending the three requests and reading their replies: idle limit, cancellation, end
// of reply.
#include <algorithm>
#include <cstring>
#include <memory>

#include "patch/connection.h"
#include "patch/network.h"
#include "patch/scan_run.h"
#include "platform/env.h"

namespace patch {

namespace {

// Outcome of one poll step of a reply read.
enum class Poll { Data, Idle, Dropped, TimedOut };

// The longest sleep on the socket between two looks at the cancel token.
constexpr uint32_t kWaitSliceMs = 50;

// One step of the waiting loop shared by both reply kinds: reads a piece when one is waiting,
// otherwise checks the idle limit and sleeps on the socket until bytes come, the idle limit is
// just past, or a slice is over.
class ReplyPoller {
 public:
  ReplyPoller(PatchServerConnection& connection, platform::Env& env, uint32_t idleLimitMs)
      : connection_(connection),
        env_(env),
        idleLimitMs_(idleLimitMs),
        buffer_(new char[kReplyReadSize]),
        noted_(env.TickMs()) {}

  Poll Step() {
    if (connection_.IsReadable()) {
      count_ = connection_.Read(buffer_.get(), kReplyReadSize);
      if (count_ < 1 || count_ > kReplyReadSize) return Poll::Dropped;
      noted_ = env_.TickMs();
      return Poll::Data;
    }
    // A connection whose flag dropped never turns readable again: that is a drop, not an idle
    // peer, and must not wait out the idle limit.
    if (!connection_.IsConnected()) return Poll::Dropped;
    const uint32_t idle = env_.TickMs() - noted_;
    if (idle > idleLimitMs_) return Poll::TimedOut;
    connection_.WaitForData(std::min(kWaitSliceMs, idleLimitMs_ - idle + 1));
    return Poll::Idle;
  }

  const char* data() const { return buffer_.get(); }
  size_t size() const { return static_cast<size_t>(count_); }

 private:
  PatchServerConnection& connection_;
  platform::Env& env_;
  uint32_t idleLimitMs_;
  std::unique_ptr<char[]> buffer_;
  uint32_t noted_;
  int count_ = 0;
};

bool Send(PatchServerConnection& connection, const std::string& request) {
  return connection.Write(request.data(), static_cast<int>(request.size())) ==
         static_cast<int>(request.size());
}

}  // namespace

enum class ScanRun::ReplyEnd : int { Finished, Dropped, TimedOut, Cancelled };

template <class OnData>
ScanRun::ReplyEnd ScanRun::PollReply(PatchServerConnection& connection, OnData onData) {
  ReplyPoller poller(connection, s_.context.env, s_.replyIdleLimitMs);
  while (!s_.cancel.raised()) {
    switch (poller.Step()) {
      case Poll::Data:
        if (onData(poller.data(), poller.size())) return ReplyEnd::Finished;
        break;
      case Poll::Idle: break;
      case Poll::Dropped: return ReplyEnd::Dropped;
      case Poll::TimedOut: return ReplyEnd::TimedOut;
    }
  }
  return ReplyEnd::Cancelled;
}

void ScanRun::EndUnfinishedReply(ReplyEnd end, bool* failed) {
  switch (end) {
    case ReplyEnd::Finished: return;
    case ReplyEnd::Dropped:
      Log(3, "Disconnect Server.");
      if (failed) *failed = true;
      Fail(ERROR_DISCONNECTED);
      return;
    case ReplyEnd::TimedOut:
      Log(3, "Connection Timeout.");
      if (failed) *failed = true;
      Fail(ERROR_TIMED_OUT);
      return;
    case ReplyEnd::Cancelled: Log(2, "\tUser Cancel."); return;
  }
}

std::string ScanRun::ReadTextReply(PatchServerConnection& connection, bool* failed) {
  if (failed) *failed = false;
  std::string reply;
  size_t lineFeeds = 0;
  bool complete = false;
  const ReplyEnd end = PollReply(connection, [&](const char* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    size_t take = zero ? static_cast<const char*>(zero) - data : size;
    lineFeeds += static_cast<size_t>(std::count(data, data + take, '\n'));
    // Only the seam and the new bytes can complete the LF LF.
    const size_t from = reply.empty() ? 0 : reply.size() - 1;
    const bool fits = reply.size() + take <= kMaxListBytes;
    if (fits) reply.append(data, take);
    complete = fits && reply.find("\n\n", from) != std::string::npos;
    // A peer that keeps sending without the closing empty line never trips the idle limit:
    // the list bounds end the reply instead. A complete reply may hold one line feed more,
    // the one of its closing empty line.
    if (!fits || lineFeeds > kMaxListLines + (complete ? 1 : 0)) {
      Log(3, "Reply too large. Size: %d, Lines: %d",
          static_cast<long long>(reply.size() + (fits ? 0 : take)),
          static_cast<long long>(lineFeeds));
      if (failed) *failed = true;
      Fail(ERROR_DISCONNECTED);
      complete = false;
      return true;
    }
    return complete;
  });
  if (end == ReplyEnd::Finished) return complete ? reply : std::string();
  EndUnfinishedReply(end, failed);
  return {};
}

bool ScanRun::ConnectToServer(PatchServerConnection& connection, bool logFailure) {
  connection.Initialize();
  SocketAddress address(s_.target.serverHost, s_.target.serverPort);
  // The server gets as long to take the connection as it gets to answer; a cancel ends the
  // lookup and the connect at once.
  const WaitLimit limit =
      WaitLimit::After(&s_.cancel.flag(), static_cast<int>(s_.replyIdleLimitMs));
  // Only for the log: a failed lookup fails the connect below with its own status.
  CanonicalizeAddress(connection.GetEnv(), address, limit).IgnoreError();
  if (connection.Connect(address, limit).ok()) return true;
  if (s_.cancel.raised()) {
    Log(2, "\tUser Cancel.");
    return false;
  }
  if (logFailure) Log(3, "Cannot Connect to PatchServer: %s(%d)", address.host, address.port);
  Fail(ERROR_CONNECT);
  return false;
}

std::string ScanRun::RequestQuery(PatchServerConnection& connection, const std::string& name,
                                  int32_t version, bool* failed) {
  Send(connection, BuildQueryRequest(name, version));
  return ReadTextReply(connection, failed);
}

std::string ScanRun::RequestFileInfo(PatchServerConnection& connection, const std::string& name,
                                     const std::vector<std::string>& names, bool* failed) {
  if (failed) *failed = false;
  if (names.empty()) return {};
  Send(connection, BuildFileInfoRequest(name, names));
  return ReadTextReply(connection, failed);
}

std::string ScanRun::RequestCheckList(PatchServerConnection& connection, const std::string& name,
                                      int32_t version, bool* failed) {
  if (failed) *failed = false;
  Send(connection, BuildCheckListRequest(name, version));
  CheckListReader reader(version);
  std::string text;
  const ReplyEnd end = PollReply(connection, [&](const char* data, size_t size) {
    switch (reader.Feed(data, size)) {
      case CheckListReader::Result::NeedMore: return false;
      case CheckListReader::Result::Done: text = reader.TakeText(); return true;
      case CheckListReader::Result::VersionMismatch:
        Log(3, "Check AppVersion failed. Request: %d, Receive: %d", version,
            reader.receivedVersion());
        return true;
      case CheckListReader::Result::BadChunkSize:
        Log(3, "Check Chunk Size failed. ChunkSize: %d", reader.chunkSize());
        return true;
      case CheckListReader::Result::UncompressFailed:
        Log(3, "Check Chunk uncompress failed. ChunkSize: %d", reader.chunkSize());
        return true;
      case CheckListReader::Result::TooLarge:
        // Beyond what any installation needs: the peer is broken, not the list long.
        Log(3, "Check list too large. ChunkSize: %d", reader.chunkSize());
        if (failed) *failed = true;
        Fail(ERROR_DISCONNECTED);
        return true;
    }
    return true;
  });
  EndUnfinishedReply(end, failed);
  return text;
}

}  // namespace patch
