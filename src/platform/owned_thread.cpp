#include "platform/owned_thread.h"

namespace platform {

namespace {
thread_local std::stop_token t_current;
}  // namespace

std::stop_token current_stop() { return t_current; }

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(t_current, std::move(stop))) {}

StopScope::~StopScope() { t_current = std::move(previous_); }

Error stopped(std::string_view what) { return Error(ErrorKind::Interrupted, std::string(what) + " was stopped"); }

}  // namespace platform
