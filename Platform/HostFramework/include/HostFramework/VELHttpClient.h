// HTTP transport of the host framework.
//
// One object holds one connection cache, so consecutive requests to the same server reuse
// the connection. A request is opened, given header lines, then sent with its body; the
// response's headers and body are read back afterwards. The transport adds only the headers
// HTTP itself needs (Host, Content-Length): no Accept, no Expect, no default Content-Type.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class VELHttpClient {
 public:
  // Flags of OpenRequest and modifiers of AddHeaders.
  static constexpr unsigned long kKeepConnection = 0x00400000;
  static constexpr unsigned long kCoalesceWithComma = 0x40000000;
  // Info levels of QueryInfo.
  static constexpr unsigned long kContentType = 1;
  static constexpr unsigned long kStatusCode = 19;
  // The numeric address (IPv4 or IPv6, without brackets) that the last request's connection
  // reached, whatever name the URL gave.
  static constexpr unsigned long kPeerAddress = 0x10000;
  // Error codes besides the transport's own (which are libcurl's codes).
  static constexpr int kErrorNoRequest = 12019;      // no request is open or it was not sent
  static constexpr int kErrorHeaderNotFound = 12150;  // the response lacks the header asked for
  static constexpr int kErrorInvalidArgument = 12004;

  // agent: a User-Agent text to send, or null for none. The two numbers are kept for the
  // host's interface and have no effect here.
  VELHttpClient(const char* agent, int accessType, int flags);
  virtual ~VELHttpClient();
  VELHttpClient(const VELHttpClient&) = delete;
  VELHttpClient& operator=(const VELHttpClient&) = delete;

  // Each operation returns 0 on success and a nonzero error code otherwise.

  // Starts a new request; the previous request's response is dropped.
  virtual int OpenRequest(const char* method, const char* url, unsigned long flags, unsigned long context);
  // Adds header lines, each ending in CR LF. With kCoalesceWithComma a line whose name is
  // already present is merged into it as ", value"; otherwise it is added as another line.
  virtual int AddHeaders(const char* headers, unsigned long modifiers);
  // Sends the open request with the body (data may be null when length is 0) and receives
  // the whole response. 0 means the exchange completed, whatever the HTTP status.
  virtual int SendData(const void* data, size_t length);
  // Response information as a new NUL-terminated text (release it with ReleaseBuffer):
  // kContentType gives the Content-Type value as sent, kStatusCode the status in decimal,
  // kPeerAddress the address the connection reached.
  virtual int QueryInfo(char** text, size_t* length, unsigned long reserved, unsigned long infoLevel,
                        unsigned long* index);
  // The response body as a new NUL-terminated buffer of length bytes (release it with
  // ReleaseBuffer). The body is handed over, so a second call gives an empty body.
  virtual int ReadResponse(size_t* length, char** body);
  // The value of the response header `name` (any case) as a new NUL-terminated text (release it
  // with ReleaseBuffer), trimmed of blanks; several lines of that name are joined with ", ".
  // kErrorHeaderNotFound when the response has none.
  virtual int QueryHeader(const char* name, char** text, size_t* length);

  // Releases a buffer returned by QueryInfo or ReadResponse; null is allowed.
  static void ReleaseBuffer(void* buffer);

  // A short text in words for an error code of these operations, for error lines.
  static const char* ErrorText(int code);

  // Transport limits of the following requests, so that no server can hold a request without
  // end. The defaults: a connect timeout of 10 s; an abort when fewer than 1024 bytes per second
  // pass for 60 s; an answer body of at most 64 MiB (a larger one fails the request with
  // CURLE_FILESIZE_EXCEEDED); and a total deadline of 300 s plus one second per 65536 bytes of
  // the request's body (CURLE_OPERATION_TIMEDOUT when it passes). A new transport takes each
  // limit from its environment variable when that holds a positive whole number:
  // VELHttpLowSpeedLimit (bytes per second) and VELHttpLowSpeedTime (seconds), VELHttpMaxAnswerSize
  // (bytes), VELHttpTimeout (the deadline's seconds) and VELHttpTimeoutRate (bytes of body per
  // second added).
  void SetConnectTimeout(long seconds);
  void SetLowSpeedLimit(long bytesPerSecond, long seconds);
  // The largest answer body accepted, in bytes.
  void SetAnswerLimit(size_t bytes);
  // The total deadline of a request: `seconds`, plus one second per `bytesPerSecond` bytes of
  // its body.
  void SetDeadline(long seconds, long bytesPerSecond);

  // An error code of SendData: the answer body was larger than the answer limit.
  static constexpr int kErrorAnswerTooLarge = 63;  // libcurl's CURLE_FILESIZE_EXCEEDED
  // An error code of SendData: a header line of the answer was longer than the transport takes
  // (libcurl's bound of 100 KiB per line); the server answered, so asking again gets the same.
  static constexpr int kErrorAnswerHeaderTooLarge = 12151;
  // An error code of SendData: the transfer callback asked to stop.
  static constexpr int kErrorCancelled = 42;  // libcurl's CURLE_ABORTED_BY_CALLBACK

  // Called during SendData on its thread, several times a second and as the body goes out, with
  // the bytes of the body sent so far and its length; returning false stops the request at once
  // (kErrorCancelled). What the callback throws ends the request and is thrown again by
  // SendData. An empty callback (the default) is not called.
  using TransferCallback = std::function<bool(size_t sent, size_t total)>;
  void SetTransferCallback(TransferCallback callback);

  struct State;

 private:
  std::unique_ptr<State> state_;
};
