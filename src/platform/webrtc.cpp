#include "platform/webrtc.h"
#include "platform/webrtc_bus.h"
#include "platform/webrtc_media.h"

#define GST_USE_UNSTABLE_API 1
#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <nice/nice.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/channel.h"
#include "platform/host_lookup.h"
#include "platform/random.h"

namespace platform::webrtc {

using namespace detail;

namespace {

// Bounds how long building a connection can block on a name lookup, because init waits for
// resolve_ipv4.
constexpr auto kStunLookupLimit = std::chrono::milliseconds(2000);
constexpr int kJitterLatencyMs = 20;
// Events that may wait per remote track before new ones are dropped; at one packet every 20 ms,
// 256 of them cover about 5 seconds.
constexpr std::size_t kRemoteQueueCapacity = 256;

// Totals over the whole process. A connection adds its numbers once, in close, so calls still open
// are not in them yet; they are atomic because connections may close on different threads.
struct {
  std::atomic<std::uint64_t> nack_sent{0};
  std::atomic<std::uint64_t> nack_received{0};
} process_feedback;

Status ensure_gstreamer() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GOwned<GError> err(raw);
      failure = err != nullptr ? err->message : "GStreamer cannot be initialised";
      return;
    }
    for (const char* name : {"webrtcbin", "appsink"}) {
      if (GOwned<GstElementFactory>(gst_element_factory_find(name)) == nullptr) {
        failure = std::string("GStreamer element ") + name + " is not installed";
        return;
      }
    }
  });
  if (failure) return Error::other(*failure);
  return {};
}

// The error a promise reply carries, if any.
std::optional<std::string> promise_error(GstPromise* promise, const char* what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string(what) + " was interrupted";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  GOwned<GError> err(raw);
  return err != nullptr ? err->message : std::string(what) + " failed";
}

// "stun:host:port" -> "stun://address:port", or none when the host does not resolve in time: the ICE agent never
// finishes gathering when a host name does not resolve, so it gets an address or no STUN server. The lookup ends
// at once with the thread's stop, and then so does the connection's making.
Result<std::optional<std::string>> stun_server_uri(const Configuration& configuration) {
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      if (url.rfind("stun:", 0) != 0) continue;
      std::string hostport = url.substr(5);
      if (hostport.rfind("//", 0) == 0) hostport = hostport.substr(2);
      const auto colon = hostport.rfind(':');
      const std::string host = hostport.substr(0, colon);
      const std::string port = colon == std::string::npos ? "3478" : hostport.substr(colon + 1);
      auto addresses = lookup_ipv4(host, kStunLookupLimit);
      if (!addresses) {
        if (addresses.error().kind() == ErrorKind::Interrupted) return addresses.error();
        return std::optional<std::string>();
      }
      return std::optional<std::string>("stun://" + addresses->front() + ":" + port);
    }
  }
  return std::optional<std::string>();
}

std::vector<std::string> local_ipv4_addresses(const std::vector<std::string>& binds) {
  std::vector<std::string> out;
  for (const std::string& bind : binds) {
    // A bind reads "address:port"; the port is cut off and plays no part in choosing the
    // addresses.
    const std::string ip = bind.substr(0, bind.rfind(':'));
    if (ip != "0.0.0.0") {
      out.push_back(ip);
      continue;
    }
    // The wildcard is expanded to the IPv4 addresses of interfaces that are up and not loopback.
    // If the interfaces cannot be listed, this bind adds nothing.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) continue;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      in_addr v4{};
      std::memcpy(&v4, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, sizeof v4);
      if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) out.push_back(text);
    }
    freeifaddrs(list);
  }
  // A wildcard next to a specific address would list that address twice; unique removes only
  // neighbouring duplicates, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ------------------------------------------------------------------------------------- connection --

class GstPeerConnection;

// Disconnecting a signal handler does not wait for a call of it that is already running on another thread.
// Every handler holds this gate (through its closure data, which GLib keeps while a call is running), so
// closing can wait for the calls inside and a call that starts later finds the gate closed.
struct CallbackGate {
  std::mutex mutex;
  std::condition_variable idle;
  // Counts the calls that were let in and have not left yet.
  int running = 0;
  bool closed = false;
  GstPeerConnection* owner = nullptr;

  // Shuts the gate before waiting, so from then on the count can only fall and the wait ends with
  // the last call inside.
  void close_and_wait() {
    std::unique_lock lock(mutex);
    closed = true;
    idle.wait(lock, [&] { return running == 0; });
  }
};

// A handler's closure data: its share of the gate. The pointer is published with a release store so that a
// thread of the stack that runs the handler first sees the gate as it was made.
struct GateShare {
  explicit GateShare(std::shared_ptr<CallbackGate> g) : keep(std::move(g)) { gate.store(keep.get(), std::memory_order_release); }
  std::atomic<CallbackGate*> gate{nullptr};
  std::shared_ptr<CallbackGate> keep;
};

// One callback's stay inside the gate; `owner` is null once the connection is closing.
class InsideGate {
 public:
  // A refused call leaves owner null, and the destructor uses that to tell whether the call was
  // counted: only counted calls may lower the count. Each callback must test owner before it
  // touches the connection.
  explicit InsideGate(gpointer user)
      : gate_(*static_cast<GateShare*>(user)->gate.load(std::memory_order_acquire)) {
    std::lock_guard lock(gate_.mutex);
    if (gate_.closed) return;
    ++gate_.running;
    owner = gate_.owner;
  }
  ~InsideGate() {
    if (owner == nullptr) return;
    std::lock_guard lock(gate_.mutex);
    if (--gate_.running == 0) gate_.idle.notify_all();
  }
  InsideGate(const InsideGate&) = delete;
  InsideGate& operator=(const InsideGate&) = delete;

  GstPeerConnection* owner = nullptr;

 private:
  CallbackGate& gate_;
};

class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection(std::shared_ptr<Handler> handler, const MediaEngine& engine, const InterceptorRegistry& registry)
      : handler_(std::move(handler)), engine_(engine), registry_(registry) {
    gate_->owner = this;
  }

  ~GstPeerConnection() override {
    close();
    for (Sender& sender : senders_) gst_pad_set_active(sender.pad.get(), FALSE);
    // The senders' pads before the pipeline.
    senders_.clear();
    pipeline_.reset();
  }

  Status init(const Configuration& configuration, const std::vector<std::string>& binds) {
    pipeline_.reset(gst_pipeline_new(nullptr));
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      // A floating element is taken and let go.
      if (webrtc_ != nullptr) GOwned<GstElement> sunk(GST_ELEMENT(gst_object_ref_sink(webrtc_)));
      webrtc_ = nullptr;
      return Error::other("webrtcbin cannot be created");
    }
    gst_object_ref_sink(pipeline_.get());
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterLatencyMs,
                 nullptr);
    auto stun = stun_server_uri(configuration);
    if (!stun) return stun.error();
    if (*stun) g_object_set(webrtc_, "stun-server", (*stun)->c_str(), nullptr);

    GObject* ice_raw = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice_raw, nullptr);
    GOwned<GObject> ice(ice_raw);
    if (ice == nullptr) return Error::other("webrtcbin has no ICE agent");
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    NiceAgent* agent_raw = nullptr;
    g_object_get(ice.get(), "agent", &agent_raw, nullptr);
    if (GOwned<NiceAgent> agent{agent_raw}) {
      // UPnP discovery would multicast on the LAN; keep-alive checks let a vanished peer end in "failed".
      g_object_set(agent.get(), "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      for (const std::string& ip : local_ipv4_addresses(binds)) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, ip.c_str())) nice_agent_add_local_address(agent.get(), &address);
      }
    }

    connect("notify::connection-state", G_CALLBACK(on_connection_state));
    connect("notify::ice-gathering-state", G_CALLBACK(on_gathering_state));
    connect("on-negotiation-needed", G_CALLBACK(on_negotiation_needed));
    connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
    connect("pad-added", G_CALLBACK(on_pad_added));
    return bus_.start(pipeline_.get(), [this] { handler_->on_peer_connection_state_change(ConnectionState::Failed); });
  }

  Status add_track(std::shared_ptr<LocalTrack> track) override {
    auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
    if (!local) return Error::other("track of another stack");
    std::unique_lock lock(mutex_);
    if (closed_) return Error::other("peer connection closed");
    const TrackSettings& s = local->settings();
    // Each connection draws its own SSRC for the wire, as senders do: two peers that both announce the
    // track's fixed SSRC would collide in the RTP session, which then drops the other side's packets.
    std::uint32_t wire_ssrc = 0;
    while (wire_ssrc == 0 || wire_ssrc == s.ssrc) random_bytes(&wire_ssrc, sizeof wire_ssrc);
    GOwned<GstCaps> caps = rtp_caps(s.codec, wire_ssrc);
    GOwned<GstPad> src(GST_PAD(gst_object_ref_sink(gst_pad_new("src", GST_PAD_SRC))));
    gst_pad_set_query_function(src.get(), answer_source_query);
    gst_pad_use_fixed_caps(src.get());
    gst_pad_set_active(src.get(), TRUE);
    // Sticky events: they go downstream ahead of the first packet.
    const std::string stream_id = "tollvane-" + std::to_string(wire_ssrc);
    gst_pad_push_event(src.get(), gst_event_new_stream_start(stream_id.c_str()));
    gst_pad_push_event(src.get(), gst_event_new_caps(caps.get()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src.get(), gst_event_new_segment(&segment));
    GOwned<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
    const bool linked = sink != nullptr && gst_pad_link(src.get(), sink.get()) == GST_PAD_LINK_OK;
    if (linked) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
      if (transceiver != nullptr) {
        // The preferences carry the SSRC too, so the offer announces it before the first packet is pushed.
        // Resend requests, and the retransmission stream that answers them, only for a codec that registers
        // NACK feedback: without it the audio line carries the one SSRC that standard peers expect.
        const bool nack = registry_.nack_generator && has_feedback(s.codec, "nack");
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
                     caps.get(), "do-nack", nack ? TRUE : FALSE, nullptr);
        senders_.push_back(Sender{local, GOwned<GstPad>(GST_PAD(gst_object_ref(src.get()))),
                                  GOwned<GstWebRTCRTPTransceiver>(transceiver), wire_ssrc});
      }
    }
    if (!linked) {
      gst_pad_set_active(src.get(), FALSE);
      return Error::other("the track cannot be added");
    }
    local->bind(src.get(), pipeline_.get(), wire_ssrc);
    tracks_.push_back(local);
    lock.unlock();
    // State changes run outside the lock that the streaming threads' pad-added takes.
    if (auto started = play(); !started) return started;
    return {};
  }

  // Our source pad is live and adds no latency; its caps are fixed.
  static gboolean answer_source_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
      // Live, no minimum latency, and no upper limit.
      gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
      return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
  }

  Result<SessionDescription> create_offer() override { return create("create-offer", "offer"); }
  Result<SessionDescription> create_answer() override { return create("create-answer", "answer"); }

  Status set_local_description(const SessionDescription& d) override {
    return set("set-local-description", d);
  }
  Status set_remote_description(const SessionDescription& d) override {
    // The order matters: the codec preferences must already carry the offer's number when
    // webrtcbin works on the offer.
    if (d.type == SdpType::Offer) follow_offered_payload_types(d.sdp);
    return set("set-remote-description", d);
  }

  std::optional<SessionDescription> local_description() override {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc_, "local-description", &raw, nullptr);
    GOwned<GstWebRTCSessionDescription> d(raw);
    if (d == nullptr) return std::nullopt;
    return from_gst(d.get());
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || pipeline_ == nullptr) {
        closed_ = true;
        return;
      }
      closed_ = true;
    }
    for (auto& track : tracks_) track->unbind();
    count_resend_requests();
    // Before the state change: a pipeline going to NULL drops what is posted on its bus.
    bus_.stop();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    for (gulong id : signal_ids_) g_signal_handler_disconnect(webrtc_, id);
    signal_ids_.clear();
    gate_->close_and_wait();  // no handler event after this
    std::vector<std::shared_ptr<RemoteFeed>> feeds;
    {
      std::lock_guard lock(mutex_);
      feeds.swap(feeds_);
    }
    for (auto& feed : feeds) feed->end();
    // The stack reports no closed state of its own.
    handler_->on_peer_connection_state_change(ConnectionState::Closed);
  }

 private:
  void connect(const char* signal, GCallback callback) {
    signal_ids_.push_back(g_signal_connect_data(
        webrtc_, signal, callback, new GateShare(gate_),
        [](gpointer data, GClosure*) {
          auto* share = static_cast<GateShare*>(data);
          // Every call that read this share has passed the gate's lock before GLib lets it go.
          { std::lock_guard lock(share->keep->mutex); }
          delete share;
        },
        GConnectFlags{}));
  }

  Status play() {
    std::lock_guard lock(play_mutex_);
    if (playing_) return {};
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return Error::other("the peer connection cannot start");
    playing_ = true;
    return {};
  }

  // Creating and setting descriptions both pass through here: refused after close, otherwise the
  // pipeline is started before webrtcbin is asked.
  Status usable() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Error::other("peer connection closed");
    }
    return play();
  }

  Result<SessionDescription> create(const char* signal, const char* field) {
    if (auto s = usable(); !s) return s.error();
    GstWebRTCSessionDescription* raw = nullptr;
    {
      GOwned<GstPromise> promise(gst_promise_new());
      g_signal_emit_by_name(webrtc_, signal, nullptr, promise.get());
      if (auto err = promise_error(promise.get(), signal)) return Error::other(*err);
      const GstStructure* reply = gst_promise_get_reply(promise.get());
      if (reply != nullptr) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    }
    GOwned<GstWebRTCSessionDescription> d(raw);
    if (d == nullptr) return Error::other(std::string(signal) + " produced no description");
    SessionDescription out = from_gst(d.get());
    out.sdp = without_unregistered_feedback(out.sdp);
    return out;
  }

  // webrtcbin announces transport-wide congestion feedback for every codec (without the header extension that
  // would make it work); a description of ours names only the feedback our codecs register. Caps cannot say
  // so: a preference without it no longer matches the offers of peers that ask for it.
  std::string without_unregistered_feedback(const std::string& sdp) const {
    std::string out;
    out.reserve(sdp.size());
    // Goes line by line and keeps each line's own ending, so the lines that stay are copied byte
    // for byte. A last line without a newline runs to the end of the text.
    for (std::size_t at = 0; at < sdp.size();) {
      std::size_t end = sdp.find('\n', at);
      end = end == std::string::npos ? sdp.size() : end + 1;
      const std::string_view line(sdp.data() + at, end - at);
      at = end;
      if (line.rfind("a=rtcp-fb:", 0) == 0) {
        // "a=rtcp-fb:111 transport-cc" or "a=rtcp-fb:111 nack pli"
        std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
        // "nack pli" splits into the type "nack" and the parameter "pli"; "transport-cc" is a type
        // with an empty parameter.
        const auto space = rest.find(' ');
        const std::string type(rest.substr(0, space));
        const std::string parameter(space == std::string_view::npos ? std::string_view() : rest.substr(space + 1));
        // The payload type number is not compared, since an answer may use the peer's numbering
        // instead of the registered one. One registered codec with the same type and parameter is
        // enough to keep the line.
        const bool registered = std::any_of(engine_.audio_codecs().begin(), engine_.audio_codecs().end(),
                                            [&](const CodecParameters& c) {
                                              return std::any_of(c.rtcp_feedback.begin(), c.rtcp_feedback.end(),
                                                                 [&](const RtcpFeedback& f) {
                                                                   return f.type == type && f.parameter == parameter;
                                                                 });
                                            });
        if (!registered) continue;
      }
      out.append(line);
    }
    return out;
  }

  Status set(const char* signal, const SessionDescription& description) {
    if (auto s = usable(); !s) return s;
    GOwned<GstPromise> promise(gst_promise_new());
    {
      TRY_ASSIGN(auto d, to_gst(description));
      g_signal_emit_by_name(webrtc_, signal, d.get(), promise.get());
    }
    if (auto err = promise_error(promise.get(), signal)) return Error::other(*err);
    return {};
  }

  // Adds the NACKs this connection's RTP session sent and received to the process's counts.
  void count_resend_requests() {
    GObject* session_raw = nullptr;
    {
      GOwned<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
      if (rtpbin == nullptr) return;
      g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session_raw);
    }
    GValueArray* sources_raw = nullptr;
    {
      GOwned<GObject> session(session_raw);
      if (session == nullptr) return;
      g_object_get(session.get(), "sources", &sources_raw, nullptr);
    }
    GOwned<GValueArray> sources(sources_raw);
    if (sources == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (guint i = 0; i < sources->n_values; ++i) {
      GObject* source = static_cast<GObject*>(g_value_get_object(g_value_array_get_nth(sources.get(), i)));
      GstStructure* stats_raw = nullptr;
      if (source != nullptr) g_object_get(source, "stats", &stats_raw, nullptr);
      GOwned<GstStructure> stats(stats_raw);
      if (stats == nullptr) continue;
      guint sent = 0, received = 0;
      gst_structure_get_uint(stats.get(), "sent-nack-count", &sent);
      gst_structure_get_uint(stats.get(), "recv-nack-count", &received);
      process_feedback.nack_sent += sent;
      process_feedback.nack_received += received;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    InsideGate inside(user);
    GstPeerConnection* self = inside.owner;
    if (self == nullptr) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    ConnectionState state = ConnectionState::Unspecified;
    switch (s) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: state = ConnectionState::New; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: state = ConnectionState::Connecting; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: state = ConnectionState::Connected; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: state = ConnectionState::Disconnected; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: state = ConnectionState::Failed; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: state = ConnectionState::Closed; break;
    }
    // The transport's sink was linked after PLAYING: without a latency pass RTCP timing is off.
    if (state == ConnectionState::Connected) self->bus_.recalculate_latency();
    self->handler_->on_peer_connection_state_change(state);
  }

  static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    InsideGate inside(user);
    GstPeerConnection* self = inside.owner;
    if (self == nullptr) return;
    GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
    GatheringState state = GatheringState::Unspecified;
    switch (g) {
      case GST_WEBRTC_ICE_GATHERING_STATE_NEW: state = GatheringState::New; break;
      case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: state = GatheringState::Gathering; break;
      case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: state = GatheringState::Complete; break;
    }
    self->handler_->on_ice_gathering_state_change(state);
  }

  static void on_negotiation_needed(GstElement*, gpointer user) {
    InsideGate inside(user);
    if (inside.owner != nullptr) inside.owner->handler_->on_negotiation_needed();
  }

  static void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer user) {
    InsideGate inside(user);
    // Only the candidate text goes to the handler, not the media line index; a null candidate
    // arrives as an empty string.
    if (inside.owner != nullptr) inside.owner->handler_->on_ice_candidate(candidate != nullptr ? candidate : "");
  }

  static void on_pad_added(GstElement*, GstPad* pad, gpointer user) {
    InsideGate inside(user);
    GstPeerConnection* self = inside.owner;
    if (self == nullptr) return;
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto [sender, receiver] = channel<RemoteEvent>(kRemoteQueueCapacity);
    auto feed = std::make_shared<RemoteFeed>();
    feed->events = std::move(sender);
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      self->feeds_.push_back(feed);
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
      GOwned<GstSample> sample(gst_app_sink_pull_sample(appsink));
      if (sample == nullptr) return GST_FLOW_OK;
      GstBuffer* buffer = gst_sample_get_buffer(sample.get());
      GstMapInfo map;
      if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        auto packet = rtp::parse(std::span<const std::uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
        RemoteEvent event;
        if (packet) {
          event.kind = RemoteEvent::Kind::Packet;
          event.packet = std::move(*packet);
        } else {
          event.kind = RemoteEvent::Kind::Other;
        }
        (*static_cast<std::shared_ptr<RemoteFeed>*>(data))->push(std::move(event));
      }
      return GST_FLOW_OK;
    };
    callbacks.eos = [](GstAppSink*, gpointer data) { (*static_cast<std::shared_ptr<RemoteFeed>*>(data))->end(); };
    // The callbacks keep the feed alive for as long as the appsink exists.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<RemoteFeed>(feed),
                               [](gpointer p) { delete static_cast<std::shared_ptr<RemoteFeed>*>(p); });
    gst_bin_add(GST_BIN(self->pipeline_.get()), sink);
    gst_element_sync_state_with_parent(sink);
    GOwned<GstPad> sinkpad(gst_element_get_static_pad(sink, "sink"));
    const bool linked = gst_pad_link(pad, sinkpad.get()) == GST_PAD_LINK_OK;
    if (!linked) return;
    self->handler_->on_track(make_remote_track(std::move(receiver)));
  }

  // An offer may number our codec differently: the answer, and every packet we send, use the offer's number,
  // or webrtcbin finds no match for our track and answers receive-only.
  void follow_offered_payload_types(const std::string& text) {
    GstSDPMessage* parsed = nullptr;
    const bool valid = gst_sdp_message_new_from_text(text.c_str(), &parsed) == GST_SDP_OK;
    GOwned<GstSDPMessage> sdp(parsed);
    if (!valid || sdp == nullptr) return;  // set-remote-description reports the fault
    // What the senders are; they stay while the connection lives.
    struct Target {
      std::shared_ptr<GstLocalTrack> track;
      GstPad* pad;
      GstWebRTCRTPTransceiver* transceiver;
      std::uint32_t wire_ssrc;
    };
    std::vector<Target> senders;
    {
      // The caps event below may wait for webrtcbin's own lock: ours is not held across it.
      std::lock_guard lock(mutex_);
      for (const Sender& s : senders_) senders.push_back({s.track, s.pad.get(), s.transceiver.get(), s.wire_ssrc});
    }
    for (Target& sender : senders) {
      const CodecParameters& codec = sender.track->settings().codec;
      const auto offered = offered_payload_type(sdp.get(), codec);
      if (!offered || *offered == sender.track->wire_payload_type()) continue;
      CodecParameters renumbered = codec;
      renumbered.payload_type = *offered;
      GOwned<GstCaps> caps = rtp_caps(renumbered, sender.wire_ssrc);
      g_object_set(sender.transceiver, "codec-preferences", caps.get(), nullptr);
      gst_pad_push_event(sender.pad, gst_event_new_caps(caps.get()));
      sender.track->set_wire_payload_type(*offered);
    }
  }

  // The payload type under which the offer's first audio line carries `codec` (same name, clock rate and
  // channels), if it does.
  static std::optional<std::uint8_t> offered_payload_type(const GstSDPMessage* sdp, const CodecParameters& codec) {
    // "audio/opus" at 48000 Hz with 2 channels gives "opus/48000/2"; with one channel or none
    // stated there is no suffix, as in "pcmu/8000". Both sides are put in lower case because SDP
    // encoding names ignore case.
    const std::string want = lower(codec.mime_type.substr(codec.mime_type.find('/') + 1)) + "/" +
                             std::to_string(codec.clock_rate) +
                             (codec.channels > 1 ? "/" + std::to_string(codec.channels) : std::string());
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
      const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
      if (std::string_view(gst_sdp_media_get_media(media)) != "audio") continue;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (attr->key == nullptr || attr->value == nullptr || std::string_view(attr->key) != "rtpmap") continue;
        const std::string value = attr->value;  // "96 opus/48000/2"
        const auto space = value.find(' ');
        if (space == std::string::npos || lower(value.substr(space + 1)) != want) continue;
        const int pt = std::atoi(value.substr(0, space).c_str());
        // A payload type has seven bits. An entry outside 0 to 127 is passed over, and the search
        // goes on with the next attribute.
        if (pt >= 0 && pt <= 127) return static_cast<std::uint8_t>(pt);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // What a local track's packets go through on this connection.
  struct Sender {
    std::shared_ptr<GstLocalTrack> track;
    GOwned<GstPad> pad;
    GOwned<GstWebRTCRTPTransceiver> transceiver;
    std::uint32_t wire_ssrc = 0;
  };

  std::shared_ptr<Handler> handler_;
  MediaEngine engine_;
  InterceptorRegistry registry_;
  GOwned<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // the pipeline's
  std::mutex mutex_;
  bool closed_ = false;
  std::mutex play_mutex_;
  bool playing_ = false;
  std::vector<std::shared_ptr<GstLocalTrack>> tracks_;
  std::vector<Sender> senders_;
  std::vector<std::shared_ptr<RemoteFeed>> feeds_;
  BusWatch bus_;
  // Shared with the closures of the signal handlers, so the gate outlives the connection for as
  // long as a late call may still enter it.
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  std::vector<gulong> signal_ids_;
};

}  // namespace

Status prepare() {
  if (auto s = ensure_gstreamer(); !s) return s;
  // A DTLS decoder made without a certificate of its own creates the shared generated one.
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (dtls == nullptr) return Error::other("GStreamer element dtlsdec is not installed");
  GOwned<GstElement> sunk(GST_ELEMENT(gst_object_ref_sink(dtls)));
  return {};
}

// The two counters are read one after the other, so a connection closing in between may show in
// one and not in the other.
FeedbackCounts feedback_counts() { return {process_feedback.nack_sent, process_feedback.nack_received}; }

Result<std::shared_ptr<PeerConnection>> PeerConnection::build(const Configuration& configuration,
                                                              const MediaEngine& engine,
                                                              const InterceptorRegistry& registry,
                                                              std::shared_ptr<Handler> handler,
                                                              const std::vector<std::string>& bind_addresses) {
  if (auto s = ensure_gstreamer(); !s) return s.error();
  // A default Handler takes the place of null, so the callbacks can use handler_ without a check.
  if (!handler) handler = std::make_shared<Handler>();
  auto pc = std::make_shared<GstPeerConnection>(std::move(handler), engine, registry);
  // When init fails, dropping the connection runs its destructor, which releases what was built so
  // far.
  if (auto s = pc->init(configuration, bind_addresses); !s) return s.error();
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace platform::webrtc
