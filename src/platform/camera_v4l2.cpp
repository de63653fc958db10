// Cameras through Video4Linux2: capture nodes in index order, modes from the driver's lists, memory-mapped
// streaming with a few buffers; each frame is copied out and its buffer handed straight back.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/camera.h"
#include "platform/unique_fd.h"

namespace platform::camera {

namespace {

constexpr int kFrameWaitMs = 5000;
constexpr unsigned kBufferCount = 4;

// Repeats the call while a signal interrupts it, so callers see -1 only for a real failure, with
// errno still set by it.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

// Keeps the error kind that errno maps to and puts the failed step's name before the system
// message.
Error camera_error(const std::string& what, int errno_value) {
  Error system = Error::from_errno(errno_value);
  return Error::system(system.kind(), what + ": " + system.message(), static_cast<std::uint32_t>(errno_value));
}

// Two driver codes become Mjpeg, so the mapping cannot be reversed; Mode therefore keeps the
// driver's own code for setting the format later.
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return PixelFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::Yuyv;
    case V4L2_PIX_FMT_NV12: return PixelFormat::Nv12;
    case V4L2_PIX_FMT_GREY: return PixelFormat::Grey;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::Rgb24;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::Bgr24;
    default: return std::nullopt;
  }
}

bool is_capture_node(int fd) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
  // capabilities covers the whole physical device, device_caps just this node. Without the
  // distinction a metadata node would pass on the strength of its sibling's capture flag.
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// "video<N>" entries sorted by N; metadata-only nodes of the same camera are left out by the caller.
std::vector<std::filesystem::path> video_nodes(const std::filesystem::path& folder) {
  std::vector<std::pair<long, std::filesystem::path>> found;
  std::error_code ec;
  // The error code keeps a missing or unreadable folder from throwing; it gives an empty list,
  // which open_v4l2 reports as no camera found.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Leaves at most seven digits after "video", so stol cannot overflow.
    if (name.size() > 12) continue;
    found.emplace_back(std::stol(name.substr(5)), it->path());
  }
  // Sorting by the number puts video2 before video10; sorting by name would reverse them.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

struct Mode {
  Format format;
  std::uint32_t fourcc = 0;
};

// Adds one mode for each frame interval the driver lists for this format and size; a size without
// listed intervals adds none.
void add_intervals(int fd, std::uint32_t fourcc, PixelFormat pf, std::uint32_t w, std::uint32_t h,
                   std::vector<Mode>& out) {
  v4l2_frmivalenum fi{};
  fi.pixel_format = fourcc;
  fi.width = w;
  fi.height = h;
  for (fi.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi) == 0; ++fi.index) {
    // An interval is seconds per frame: the rate is its inverse.
    const v4l2_fract f = fi.type == V4L2_FRMIVAL_TYPE_DISCRETE ? fi.discrete : fi.stepwise.min;
    // The fraction is turned over here: an interval of 1/30 second is stored as numerator 30,
    // denominator 1.
    out.push_back({Format{pf, static_cast<int>(w), static_cast<int>(h), f.denominator, f.numerator}, fourcc});
    // A range of intervals is described by a single entry, and its shortest interval, taken above,
    // is its highest rate.
    if (fi.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
}

std::vector<Mode> modes(int fd) {
  std::vector<Mode> out;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    const auto pf = pixel_format_of(desc.pixelformat);
    if (!pf) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add_intervals(fd, desc.pixelformat, *pf, size.discrete.width, size.discrete.height, out);
      } else {
        // A range of sizes: its largest picture up to 1280 by 720.
        add_intervals(fd, desc.pixelformat, *pf, std::min(1280u, size.stepwise.max_width),
                      std::min(720u, size.stepwise.max_height), out);
        // A range is described by a single entry, so there is nothing more to list. A maximum of
        // 1920 by 1080 gives 1280 by 720, one of 640 by 480 stays as it is.
        break;
      }
    }
  }
  return out;
}

class V4l2Camera final : public Camera {
 public:
  V4l2Camera(UniqueFd fd, Format format, std::uint32_t stride) : fd_(std::move(fd)), format_(format), stride_(stride) {}
  ~V4l2Camera() override {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    for (auto& [address, length] : buffers_) ::munmap(address, length);
  }

  const Format& format() const override { return format_; }

  Status start_stream() override {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) != 0) return camera_error("CAMERA_STREAM_FAILED", errno);
    if (request.count == 0) return Error::other("CAMERA_STREAM_FAILED: no buffers");
    // The driver may grant another number of buffers than requested, so the loop goes by the count
    // it wrote back.
    for (unsigned i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = request.type;
      buffer.memory = request.memory;
      buffer.index = i;
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) != 0) return camera_error("CAMERA_STREAM_FAILED", errno);
      void* address = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buffer.m.offset);
      if (address == MAP_FAILED) return camera_error("CAMERA_STREAM_FAILED", errno);
      // Stored before queueing, so the destructor unmaps it even if the next call fails. The
      // position in the list matches the driver's buffer index, which next_frame uses to find the
      // memory.
      buffers_.emplace_back(address, buffer.length);
      // The driver can only fill queued buffers, so all of them are handed over before the stream
      // starts.
      if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) return camera_error("CAMERA_STREAM_FAILED", errno);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) != 0) return camera_error("CAMERA_STREAM_FAILED", errno);
    streaming_ = true;
    return {};
  }

  Result<Frame> next_frame() override {
    if (!streaming_) return Error::other("CAMERA_STREAM_NOT_STARTED");
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The limit holds for one wait: after an interruption or a damaged frame the full 5000 ms
      // start again, so a call can take longer in total.
      const int ready = ::poll(&p, 1, kFrameWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return camera_error("CAMERA_FRAME_FAILED", errno);
      if (ready == 0) return Error(ErrorKind::TimedOut, "CAMERA_FRAME_TIMEOUT");
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
        // The device is opened non-blocking, so a wake-up with no filled buffer ends here and goes
        // back to waiting.
        if (errno == EAGAIN) continue;
        return camera_error("CAMERA_FRAME_FAILED", errno);
      }
      Frame frame;
      // Index and length are checked against the mapping before any byte is read, so the copy
      // below stays inside the mapped buffer.
      const bool usable = !(buffer.flags & V4L2_BUF_FLAG_ERROR) && buffer.index < buffers_.size() &&
                          buffer.bytesused <= buffers_[buffer.index].second;
      if (usable) {
        const auto* data = static_cast<const std::uint8_t*>(buffers_[buffer.index].first);
        frame.pixel_format = format_.pixel_format;
        frame.width = format_.width;
        frame.height = format_.height;
        frame.stride = static_cast<int>(stride_);
        // Copied before the buffer is queued again, because from then on the driver may overwrite
        // it.
        frame.bytes.assign(data, data + buffer.bytesused);
      }
      // Damaged frames give their buffer back as well; otherwise each one would cost the driver a
      // buffer until none was left to fill.
      if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) return camera_error("CAMERA_FRAME_FAILED", errno);
      // A frame the driver marked as damaged is skipped, not handed on.
      if (usable) return frame;
    }
  }

 private:
  UniqueFd fd_;
  Format format_;
  std::uint32_t stride_;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  bool streaming_ = false;
};

Result<std::unique_ptr<Camera>> open_node(UniqueFd fd) {
  auto offered = modes(fd.get());
  std::vector<Format> formats;
  for (const auto& m : offered) formats.push_back(m.format);
  const auto best = highest_frame_rate(formats);
  if (!best) return Error::other("CAMERA_FORMAT_UNSUPPORTED");
  const auto chosen = std::find_if(offered.begin(), offered.end(), [&](const Mode& m) { return m.format == *best; });

  v4l2_format set{};
  set.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  set.fmt.pix.width = static_cast<std::uint32_t>(best->width);
  set.fmt.pix.height = static_cast<std::uint32_t>(best->height);
  set.fmt.pix.pixelformat = chosen->fourcc;
  set.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(fd.get(), VIDIOC_S_FMT, &set) != 0) return camera_error("CAMERA_FORMAT_FAILED", errno);
  // The driver may adjust the size; what it set is what the frames carry.
  const auto pf = pixel_format_of(set.fmt.pix.pixelformat);
  if (!pf || set.fmt.pix.width == 0 || set.fmt.pix.height == 0) return Error::other("CAMERA_FORMAT_UNSUPPORTED");
  Format format = *best;
  format.pixel_format = *pf;
  format.width = static_cast<int>(set.fmt.pix.width);
  format.height = static_cast<int>(set.fmt.pix.height);

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {best->rate_denominator, best->rate_numerator};
  // Not every driver lets the rate be set; the format stands either way.
  (void)xioctl(fd.get(), VIDIOC_S_PARM, &parm);
  std::uint32_t stride = set.fmt.pix.bytesperline;
  if (stride == 0) {
    // Some drivers leave it to the reader for packed formats.
    std::uint32_t bytes_per_pixel = 1;
    if (*pf == PixelFormat::Yuyv) bytes_per_pixel = 2;
    if (*pf == PixelFormat::Rgb24 || *pf == PixelFormat::Bgr24) bytes_per_pixel = 3;
    stride = set.fmt.pix.width * bytes_per_pixel;
  }
  return std::unique_ptr<Camera>(std::make_unique<V4l2Camera>(std::move(fd), format, stride));
}

}  // namespace

Result<std::unique_ptr<Camera>> open_v4l2(int index, const std::filesystem::path& device_folder) {
  if (index < 0) return Error(ErrorKind::NotFound, "CAMERA_NOT_FOUND");
  int seen = 0;
  for (const auto& node : video_nodes(device_folder)) {
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || !is_capture_node(fd.get())) continue;
    if (seen++ == index) return open_node(std::move(fd));
  }
  return Error(ErrorKind::NotFound, "CAMERA_NOT_FOUND");
}

}  // namespace platform::camera
