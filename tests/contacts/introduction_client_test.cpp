/*
 * Tests the client that asks the service for an introduction of this installation, verifies the
 * reply and stores it as a JSON file with a QR code drawn as SVG. Requests go to a test service
 * that can be told to answer with chosen statuses, bodies, redirects or dropped connections, and
 * the tests then look at the error, the request log and the outbound folder. The storing step is
 * also called directly with hand-made documents, without a service. Stored SVG files are parsed
 * back and compared with what the QR encoder gives for the same text. The last tests cover
 * encoding modes, UTF-8 repair and the clock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qrcodegen.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contacts/introduction_client.h"
#include "contacts_env.h"
#include "platform/owned_thread.h"
#include "support/closed_port.h"
#include "support/installation.h"
#include "support/served_data_folder.h"
#include "support/unix_clock.h"

namespace {

namespace ic = introduction_client;
using contacts_test::kOwnId;
using platform::ErrorKind;

// Reads the five lines back: the side from the viewBox and the dark modules from the path, in the order
// written. Fails the test on any deviation from the fixed text around them.
struct SvgCode {
  // Counted in modules with the quiet zone included, so a code of 21 modules has a side of 29.
  int side = 0;
  std::vector<std::pair<int, int>> squares;  // (column, row) including the quiet zone
};

// Returns a value, so it can't use the ASSERT macros; it adds a failure and hands back what it has
// read so far. A caller then sees a side of 0 or no squares.
SvgCode read_svg(const std::string& svg) {
  SvgCode out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < svg.size()) {
    auto end = svg.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line has no line feed";
      return out;
    }
    lines.push_back(svg.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(svg.find('\r'), std::string::npos);
  // The lines are addressed by index below, so any other count has to end here.
  if (lines.size() != 5) {
    ADD_FAILURE() << "lines: " << lines.size();
    return out;
  }
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  std::smatch m;
  static const std::regex head(R"re(<svg xmlns="http://www\.w3\.org/2000/svg" viewBox="0 0 (\d+) (\d+)")re"
                               R"re( width="768" height="768" shape-rendering="crispEdges">)re");
  if (!std::regex_match(lines[1], m, head)) {
    ADD_FAILURE() << lines[1];
    return out;
  }
  EXPECT_EQ(m[1], m[2]);
  out.side = std::stoi(m[1]);
  EXPECT_EQ(lines[2], "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>");
  EXPECT_EQ(lines[4], "</svg>");
  const std::string prefix = "<path d=\"", suffix = "\" fill=\"black\"/>";
  const std::string& p = lines[3];
  // The length test stands before the comparison with the suffix, whose start p.size() -
  // suffix.size() would wrap around on a short line. It also keeps prefix and suffix from sharing
  // characters.
  if (p.rfind(prefix, 0) != 0 || p.size() < prefix.size() + suffix.size() ||
      p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) {
    ADD_FAILURE() << p.substr(0, 80);
    return out;
  }
  std::string data = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  // One square of one module, with its coordinates written without leading zeros.
  static const std::regex square(R"(M(0|[1-9]\d*),(0|[1-9]\d*)h1v1h-1z)");
  // The iterator silently skips text that doesn't match, so each square must begin where the last
  // one ended. After "M4,4h1v1h-1z", which is 12 characters long, the next match has to be at
  // position 12.
  std::size_t consumed = 0;
  for (std::sregex_iterator it(data.begin(), data.end(), square), end; it != end; ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "text between squares";
    consumed = static_cast<std::size_t>(it->position() + it->length());
    out.squares.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  EXPECT_EQ(consumed, data.size()) << "text after the last square";
  return out;
}

// The SVG must draw exactly the code the encoder makes for `text` at level Medium, square by square, row by
// row, inside a 4-module quiet zone.
void expect_svg_of(const std::string& svg, const std::string& text) {
  // encodeText reads up to the first zero byte, so this helper suits texts without one.
  auto expected = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  SvgCode got = read_svg(svg);
  // Four modules of quiet zone on each side.
  EXPECT_EQ(got.side, expected.getSize() + 8);
  std::vector<std::pair<int, int>> want;
  // Rows outside and columns inside give the order in which the squares must be written, since the
  // two lists are compared in sequence.
  for (int y = 0; y < expected.getSize(); ++y)
    for (int x = 0; x < expected.getSize(); ++x)
      if (expected.getModule(x, y)) want.emplace_back(x + 4, y + 4);
  EXPECT_EQ(got.squares, want);
}

// The error_code overload doesn't throw for a folder that can't be opened, so a missing folder
// gives an empty set.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Base for tests of the storing step alone. It starts no service; the tests that send requests add
// one in a derived fixture.
class Outbound : public contacts_test::ContactsEnv {
 protected:
  std::filesystem::path outbound() const { return app() / "Introductions" / "Outbound"; }
  // Sets nothing but the id. These documents are unsigned and are stored all the same, so
  // persist_verified_introduction relies on its caller having verified them.
  static zel_introduction::ZelAuthorizedIntroduction with_id(const std::string& id) {
    zel_introduction::ZelAuthorizedIntroduction doc;
    doc.introduction.introduction_id = id;
    return doc;
  }
};

// The service signs an introduction of whichever seat the body names; the client names this installation.
class IntroductionRequest : public Outbound {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a service.
  void SetUp() override { ASSERT_TRUE(served_.ready()); }

  test_support::TestService& service() { return served_.service(); }

  // A genuine reply of the service for `seat`, as text.
  std::string issued_for(const std::string& seat) {
    // Sends the request directly and not through the client. It uses the same route as the faults,
    // so callers fetch the reply before they set one.
    auto reply =
        service().raw("POST", std::string(ic::kCreatePath), json::compact(json::Value{{"installation_id", seat}}));
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  }
  // count is the number of requests to be answered with this status and body.
  void respond_next(long status, const std::string& body, int count = 1) {
    ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                           {"status", status}, {"body", body}, {"count", count}}));
  }
  // Looks at the parent of the outbound folder, so even an empty folder left behind would count as
  // a write.
  void expect_nothing_written() { EXPECT_FALSE(std::filesystem::exists(app() / "Introductions")); }

  // Uses data_, which belongs to the base class and is therefore constructed first.
  test_support::ServedDataFolder served_{data_.path(), test_support::Pointing::ThisProcess};
};

TEST_F(IntroductionRequest, StoresTheVerifiedReplyAndItsQrCode) {
  auto result = ic::request_secure_introduction();
  ASSERT_TRUE(result) << result.error().text();
  const auto& intro = result->introduction.introduction;
  EXPECT_EQ(intro.from_seat_id, kOwnId);
  EXPECT_EQ(result->json_path, outbound() / (intro.introduction_id + ".json"));
  EXPECT_EQ(result->qr_path, outbound() / (intro.introduction_id + ".svg"));
  EXPECT_EQ(names_in(outbound()),
            (std::set<std::string>{intro.introduction_id + ".json", intro.introduction_id + ".svg"}));

  std::string stored = slurp(result->json_path);
  auto reread = zel_introduction::read(stored);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, result->introduction);
  // The QR code carries the text of the stored file, so the receiving side gets the same bytes
  // from either.
  expect_svg_of(slurp(result->qr_path), stored);

  // A plain JSON POST naming the seat: no signed envelope, no device identity.
  auto log = service().requests();
  // One request does the whole job; the service saw no extra round trip before it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], std::string(ic::kCreatePath));
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[0]["body"], "{\"installation_id\":\"" + kOwnId + "\"}");
  EXPECT_FALSE(std::filesystem::exists(voice("device-key.dpapi")));
}

TEST_F(IntroductionRequest, KeepsTheReplyTextAsReceivedAndAcceptsAny2xx) {
  // Another layout, an unknown key and non-ASCII text still verify; the file keeps these exact bytes.
  auto doc = json::parse(issued_for(kOwnId));
  ASSERT_TRUE(doc);
  (*doc)["note"] = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
  // Line breaks and blanks around the document are allowed and must not be trimmed away when the
  // text is stored.
  std::string text = "\r\n  " + json::pretty(*doc) + "\r\n\n";
  respond_next(201, text);
  auto result = ic::request_secure_introduction();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(slurp(result->json_path), text);
  // Drawn from the received text as well: writing the parsed document out again would lose the
  // note and the spacing.
  expect_svg_of(slurp(result->qr_path), text);
}

TEST_F(IntroductionRequest, FollowsRedirectsUpToTen) {
  // The redirects lead back to the same route, so the fault's count decides how many come before
  // the genuine answer.
  const std::string target = service().origin() + std::string(ic::kCreatePath);
  ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                         {"status", 307}, {"headers", {{"Location", target}}}, {"count", 10}}));
  auto result = ic::request_secure_introduction();
  ASSERT_TRUE(result) << result.error().text();
  // Ten redirects and the answer that follows them.
  EXPECT_EQ(service().requests().size(), 11u);

  // The log adds up over requests, so it is cleared before the second count.
  ASSERT_TRUE(service().control("/control/log/clear"));
  ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                         {"status", 307}, {"headers", {{"Location", target}}}, {"count", 11}}));
  auto too_many = ic::request_secure_introduction();
  ASSERT_FALSE(too_many);
  // The first request and ten followed redirects. The eleventh reply is a redirect again and is
  // not followed.
  EXPECT_EQ(service().requests().size(), 11u);
  EXPECT_EQ(names_in(outbound()).size(), 2u) << "only the first request stored files";
}

// A plain-HTTP listener on loopback that records whatever reaches it.
class PlainListener {
 public:
  // port_ is set last, once the thread runs. After any failed step it stays 0, which the test
  // checks before using the listener.
  PlainListener() {
    int port = 0;
    fd_ = test_support::bind_loopback_tcp(port);
    if (fd_ < 0 || ::listen(fd_, 8) != 0) return;
    auto thread = platform::OwnedThread::start([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short timeout lets the loop return to the stop request twenty times a second; a
        // blocking accept would not notice it.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        // Waits at most two seconds for data, so a client that connects and stays silent can't
        // hold up the thread.
        if (::poll(&q, 1, 2000) == 1) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n > 0) {
            // The thread appends while the test may be calling received(), so both take the lock.
            std::lock_guard lock(mutex_);
            received_.append(buf, static_cast<std::size_t>(n));
          }
        }
        ::close(c);  // an empty reply: the client fails rather than waits
      }
    });
    if (!thread) return;
    thread_ = std::move(*thread);
    port_ = port;
  }
  ~PlainListener() {
    // The thread polls and accepts on fd_, so it has to end before the descriptor is closed.
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Raised by the thread and read by the test without the lock.
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  platform::OwnedThread thread_;
};

// The request names this installation: a redirect must not carry it off HTTPS, whichever status it uses.
TEST_F(IntroductionRequest, RedirectsAreFollowedOverHttpsOnly) {
  PlainListener plain;
  ASSERT_GT(plain.port(), 0);
  const std::string http_target = "http://127.0.0.1:" + std::to_string(plain.port()) + std::string(ic::kCreatePath);
  // Some of these statuses let a client turn a POST into a GET and others keep the method and
  // body; none of them may lead to plain HTTP.
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                           {"status", status}, {"headers", {{"Location", http_target}}}}));
    auto result = ic::request_secure_introduction();
    ASSERT_FALSE(result);
    // The error comes from the HTTPS layer: the redirect is refused there and is not reported as a
    // bad status of the service.
    EXPECT_EQ(result.error().message().rfind("HTTPS request to ", 0), 0u) << result.error().message();
    EXPECT_NE(result.error().message().find("http"), std::string::npos) << result.error().message();
  }
  // Stricter than looking for the seat id in the data: not even a connection was opened, so the
  // target was refused before any contact.
  EXPECT_EQ(plain.connections(), 0) << plain.received();
  EXPECT_EQ(plain.received().find(kOwnId), std::string::npos);
  expect_nothing_written();
}

TEST_F(IntroductionRequest, StatusOutside2xxCarriesTheTrimmedBody) {
  const std::string valid = issued_for(kOwnId);
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // An empty body still leaves the final colon. The bytes E3 80 80 are U+3000, a space outside
  // ASCII, so trimming goes by Unicode white space, while the blank inside the JSON text is kept.
  const Case cases[] = {
      {300, "", "INTRODUCTION_HTTP_ERROR:300:"},
      {403, "seat_not_admitted\n", "INTRODUCTION_HTTP_ERROR:403:seat_not_admitted"},
      {500, "\xE3\x80\x80 {\"error\": \"boom\"}\r\n\t", "INTRODUCTION_HTTP_ERROR:500:{\"error\": \"boom\"}"},
      // A valid introduction does not help a failing status.
      {404, valid, "INTRODUCTION_HTTP_ERROR:404:" + valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    respond_next(c.status, c.body);
    auto result = ic::request_secure_introduction();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_EQ(result.error().message(), c.message);
  }
  expect_nothing_written();
}

TEST_F(IntroductionRequest, TransportFailuresAndAMissingSeatWriteNothing) {
  ASSERT_TRUE(
      service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "drop"}, {"status", 200}}));
  auto dropped = ic::request_secure_introduction();
  ASSERT_FALSE(dropped);
  // rfind with position 0 tests the start of the message; npos means that it doesn't begin with
  // the client's prefix.
  EXPECT_EQ(dropped.error().message().rfind("INTRODUCTION_", 0), std::string::npos) << "the client's own error";

  // Cleared so that the count of 0 below speaks for the second call alone.
  ASSERT_TRUE(service().control("/control/log/clear"));
  // Without this file the installation has no id to name in the body, and the call fails before it
  // reaches the network.
  std::filesystem::remove(test_support::installation_id_file(app()));
  auto no_seat = ic::request_secure_introduction();
  ASSERT_FALSE(no_seat);
  EXPECT_EQ(no_seat.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(service().requests().size(), 0u) << "nothing is sent without a seat";
  expect_nothing_written();
}

TEST_F(IntroductionRequest, RepliesThatDoNotVerifyWriteNothing) {
  // A genuine reply for the right seat, changed after signing. The seat binding still holds, so
  // the signature is what fails.
  auto tampered = json::parse(issued_for(kOwnId));
  ASSERT_TRUE(tampered);
  (*tampered)["seat_entitlement_id"] = "entitlement-someone-else";
  auto bad_schema = json::parse(issued_for(kOwnId));
  // The added blank spoils both the schema name and the signature. The expected message shows that
  // the schema is checked first.
  ASSERT_TRUE(bad_schema);
  (*bad_schema)["introduction"]["schema"] = "secure-tollvane-introduction-v1 ";

  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The first two replies are genuinely signed, but for other seats, so a valid signature is not
  // enough. The seat must match this installation's id exactly, letter case included.
  const Case cases[] = {
      {"another seat", issued_for("install-someone-else"), "INTRODUCTION_VERIFY_FAILED:SeatBindingMismatch"},
      {"other case of the seat", issued_for("INSTALL-0F6E2C1A-5B7D-4E8F-9A01-23456789ABCD"),
       "INTRODUCTION_VERIFY_FAILED:SeatBindingMismatch"},
      {"tampered", json::compact(*tampered), "INTRODUCTION_VERIFY_FAILED:InvalidSignature"},
      {"schema", json::compact(*bad_schema), "INTRODUCTION_VERIFY_FAILED:Introduction(WrongSchema)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    respond_next(200, c.body);
    auto result = ic::request_secure_introduction();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_EQ(result.error().message(), c.message);
  }
  expect_nothing_written();
}

TEST_F(IntroductionRequest, TimeWindowFailuresFromTheServiceClock) {
  // Issued 3600 seconds ago with a life of 60, the introduction ended 3540 seconds before the
  // client sees it.
  ASSERT_TRUE(service().control("/control/settings", json::Value{{"introduction_ttl_s", 60},
                                                                {"introduction_issued_offset_s", -3600}}));
  auto expired = ic::request_secure_introduction();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");

  // With a life of 0 the end equals the start, and that is reported as an invalid window and not
  // as expired.
  ASSERT_TRUE(service().control("/control/settings", json::Value{{"introduction_ttl_s", 0},
                                                                {"introduction_issued_offset_s", 0}}));
  auto window = ic::request_secure_introduction();
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(), "INTRODUCTION_VERIFY_FAILED:Introduction(InvalidTimeWindow)");

  // Issued an hour ahead of this clock but not expired: accepted.
  ASSERT_TRUE(service().control("/control/settings", json::Value{{"introduction_ttl_s", 7200},
                                                                {"introduction_issued_offset_s", 3600}}));
  auto ahead = ic::request_secure_introduction();
  EXPECT_TRUE(ahead) << ahead.error().text();
}

TEST_F(IntroductionRequest, ReadErrorsPassUnchanged) {
  respond_next(200, "{\"not\": \"an introduction\"}");
  auto missing = ic::request_secure_introduction();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::JsonParse);
  EXPECT_NE(missing.error().message().find("missing field `introduction`"), std::string::npos)
      << missing.error().message();

  // A complete, verifiable introduction followed by a second value: the reader refuses the whole
  // text and does not take the first part.
  respond_next(200, issued_for(kOwnId) + " {}");
  auto trailing = ic::request_secure_introduction();
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message().find("trailing characters"), std::string::npos) << trailing.error().message();
  expect_nothing_written();
}

TEST_F(IntroductionRequest, AReplyPastTheLimitFailsWhateverItsStatus) {
  // body_size makes a JSON string of exactly that many bytes; chunked leaves the length undeclared.
  struct Case {
    long status;
    bool chunked;
  };
  // Crosses a good and a failing status with a declared and an undeclared length, so the limit has
  // to hold both by the header and while reading.
  for (const Case c : {Case{200, false}, Case{200, true}, Case{500, false}, Case{500, true}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.chunked ? " chunked" : " declared"));
    ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                           {"status", c.status}, {"body_size", ic::kMaxReplyBytes + 1},
                                           {"chunked", c.chunked}}));
    auto result = ic::request_secure_introduction();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    // For status 500 too, where a shorter body would give INTRODUCTION_HTTP_ERROR: the size is
    // judged before the status.
    EXPECT_EQ(result.error().message(), ic::kReplyTooLarge);
  }

  // A reply of exactly the limit is read; the message shows only the start of the long value.
  ASSERT_TRUE(service().fault(json::Value{{"route", std::string(ic::kCreatePath)}, {"action", "respond"},
                                         {"status", 200}, {"body_size", ic::kMaxReplyBytes}}));
  auto at_limit = ic::request_secure_introduction();
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind(), ErrorKind::JsonParse);
  // The reply is one JSON string, two of whose bytes are the quotes. The message shows 64 letters
  // and counts the rest, the limit minus 2 minus 64, and the column equals the full length.
  EXPECT_EQ(at_limit.error().message(),
            "invalid type: string \"" + std::string(64, 'a') + "\" and " +
                std::to_string(ic::kMaxReplyBytes - 2 - 64) +
                " more bytes, expected struct ZelAuthorizedIntroduction at line 1 column " +
                std::to_string(ic::kMaxReplyBytes));
  expect_nothing_written();
}

TEST_F(IntroductionRequest, TheSameIntroductionTwiceFailsAndKeepsTheFirstFiles) {
  std::string text = issued_for(kOwnId);
  // Both calls receive the same text and so the same introduction id, which means the same file
  // names.
  respond_next(200, text, 2);
  auto first = ic::request_secure_introduction();
  ASSERT_TRUE(first) << first.error().text();
  std::string svg = slurp(first->qr_path);
  auto second = ic::request_secure_introduction();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(first->json_path), text);
  EXPECT_EQ(slurp(first->qr_path), svg);
  // The second attempt left no third file behind, under another name or as a leftover.
  EXPECT_EQ(names_in(outbound()).size(), 2u);
}

TEST_F(IntroductionRequest, AReplyTooLongForAQrCodeLeavesItsJsonFile) {
  // A long seat id makes a genuine, verifying reply longer than version 40 holds.
  const std::string seat = "install-" + std::string(2400, 'q');
  // The 2400 letters alone are more than the 2331 bytes a code can hold, however short the rest of
  // the reply is.
  set_own_id(seat);
  auto result = ic::request_secure_introduction();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().message(), "INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
  // The failed result carries no paths and the service chose the id, so the file is found by
  // listing the folder.
  auto names = names_in(outbound());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(std::filesystem::path(*names.begin()).extension(), ".json");
  // The JSON file is written before the code is made and stays complete when that fails.
  auto stored = zel_introduction::read(slurp(outbound() / *names.begin()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->introduction.from_seat_id, seat);
}

TEST_F(Outbound, UnsafeIdsAreRefusedBeforeAnythingIsWritten) {
  // Covers the empty id, a dot, blanks, a path separator, the parent folder, a non-ASCII letter
  // and a line feed. The id becomes part of a file name, so any of these is refused and not
  // replaced.
  for (const std::string id : {"", "intro.1", "intro 1", " intro", "intro/1", "..", "intro\xC3\xA9", "intro\n"}) {
    SCOPED_TRACE(id);
    auto result = ic::persist_verified_introduction("{}", with_id(id));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_EQ(result.error().message(), "INTRODUCTION_ID_NOT_FILENAME_SAFE");
  }
  // The id is checked before the folders are created.
  EXPECT_FALSE(std::filesystem::exists(app() / "Introductions"));
  // Letters of both cases, digits, underscore and hyphen are accepted.
  auto ok = ic::persist_verified_introduction("{}", with_id("Az09_-"));
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(Outbound, AFailedSvgWriteLeavesTheJsonFile) {
  ASSERT_TRUE(platform::fs::create_directories(outbound()));
  // Blocks just the second of the two files, so the JSON file is written first and the failure
  // comes after it.
  put(outbound() / "intro-x.svg", "someone else's");
  auto result = ic::persist_verified_introduction("{\"a\":1}", with_id("intro-x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::AlreadyExists);
  // The finished JSON file is not taken back when the SVG fails.
  EXPECT_EQ(slurp(outbound() / "intro-x.json"), "{\"a\":1}");
  EXPECT_EQ(slurp(outbound() / "intro-x.svg"), "someone else's");
}

TEST_F(Outbound, AnExistingJsonFileStopsBeforeTheSvg) {
  ASSERT_TRUE(platform::fs::create_directories(outbound()));
  put(outbound() / "intro-x.json", "first");
  // The order matters here: were the SVG written first, it would be left beside a JSON file of
  // other content.
  auto result = ic::persist_verified_introduction("second", with_id("intro-x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(outbound() / "intro-x.json"), "first");
  EXPECT_FALSE(std::filesystem::exists(outbound() / "intro-x.svg"));
}

TEST_F(Outbound, QrCapacityIsVersion40AtMedium) {
  // Lower-case letters force byte mode: 2,331 bytes fit version 40 (177 modules), one more does not.
  const std::string fits(ic::kMaxQrBytes, 'j');
  auto big = ic::persist_verified_introduction(fits, with_id("big"));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(read_svg(slurp(big->qr_path)).side, 177 + 8);

  const std::string over(ic::kMaxQrBytes + 1, 'j');
  auto too_big = ic::persist_verified_introduction(over, with_id("over"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
  // The size limit applies to the code and not to the JSON file, which keeps all the bytes.
  EXPECT_EQ(slurp(outbound() / "over.json"), over);
  EXPECT_FALSE(std::filesystem::exists(outbound() / "over.svg"));
}

TEST_F(Outbound, AVersion1CodeStartsAtTheQuietZone) {
  auto result = ic::persist_verified_introduction("{}", with_id("small"));
  ASSERT_TRUE(result) << result.error().text();
  std::string svg = slurp(result->qr_path);
  // Two bytes fit version 1, which has 21 modules, and 21 + 8 is 29.
  EXPECT_NE(svg.find("viewBox=\"0 0 29 29\""), std::string::npos);
  // The finder pattern has a dark border and sits in the upper left corner, so the first squares
  // are at 4,4 and 5,4, right after the quiet zone.
  EXPECT_NE(svg.find("<path d=\"M4,4h1v1h-1zM5,4h1v1h-1z"), std::string::npos);
  expect_svg_of(svg, "{}");
}

TEST(QrCodeEncoding, ChoosesOneModeForTheWholeText) {
  // Version 1 at Medium holds 34 digits in numeric mode, 20 characters in alphanumeric and 14 bytes.
  struct Case {
    std::string text;
    int size;
  };
  // Each of the first two texts fits version 1 in its own mode. Lower-case letters need byte mode,
  // where 20 exceed the 14 that fit, so version 2 with 25 modules is used.
  const Case cases[] = {{std::string(34, '7'), 21}, {std::string(20, 'A'), 21}, {std::string(20, 'a'), 25}};
  for (const auto& c : cases) {
    auto code = qr_code::encode(c.text);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size, c.size) << c.text;
  }
  // The explicit length keeps the zero byte inside the text. encode must accept it, and the three
  // bytes fit version 1.
  auto with_zero = qr_code::encode(std::string("a\0b", 3));
  ASSERT_TRUE(with_zero);
  EXPECT_EQ(with_zero->size, 21);
}

TEST(ReplyText, InvalidUtf8BecomesReplacementCharacters) {
  // The UTF-8 form of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // The literal after \xFF is split because 'b' is a hex digit and would be read as part of the
  // escape. After ED a second byte up to 9F is valid, so in ED A0 80 the lead is replaced alone
  // and the two stray bytes one by one, three in all.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x9C" "x", r + "x"},                  // a truncated sequence is one replacement
      {"\xF0\x9F\x98", r},                        // also at the end
      {"\xC0\xAF", r + r},                        // an overlong lead is invalid on its own
      {"\xED\xA0\x80", r + r + r},                // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ic::utf8_lossy(in), out);
}

TEST(UnixNow, IsTheSystemClockInWholeSeconds) {
  // Read before and after the call, so the test still holds if the second changes in between.
  const auto before = test_support::unix_seconds();
  auto now = ic::unix_now();
  const auto after = test_support::unix_seconds();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);
}

}  // namespace
