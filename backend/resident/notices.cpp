#include "notices.hpp"

#include <utility>

namespace tovu {

namespace {

constexpr std::string_view CONNECTED_SUMMARY = "연결됨";
constexpr std::string_view FAILED_SUMMARY = "연결 실패";
constexpr std::string_view DROPPED_SUMMARY = "연결 끊김";
constexpr std::string_view DROPPED_BODY = "요청하지 않았는데 연결이 끊어졌습니다.";
constexpr std::string_view NO_VIEW_SUMMARY = "창을 열 수 없음";
constexpr std::string_view NO_VIEW_BODY =
    "창을 보여 주려면 Microsoft Edge WebView2 런타임이 필요합니다. 트레이의 \"열기\"를 다시 누르면 설치 "
    "페이지가 열립니다.";

std::string member_text(const Json& data, const char* name) {
  if (!data.is_object()) return {};
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The notice's body: the failure in the user's words when the backend gave them.
std::string failure_body(const Json& data) {
  std::string advice = member_text(data, "advice");
  return advice.empty() ? failure_text(data) : advice;
}

// A drop the client is bringing back says so, and when.
std::string dropped_body(const Json& data) {
  if (!data.is_object() || !data.contains("retry") || !data["retry"].is_object()) return failure_body(data);
  const Json& retry = data["retry"];
  const long long ms = retry.value("after_ms", 0LL);
  const long long seconds = (ms + 999) / 1000;
  return "연결이 끊어졌습니다. " + (seconds > 0 ? std::to_string(seconds) + "초 후 " : std::string()) +
         "자동으로 다시 연결합니다.";
}

}  // namespace

std::string failure_text(const Json& data) {
  // As the page writes it: a missing reason reads UNKNOWN, an empty message adds nothing.
  std::string reason = member_text(data, "reason");
  std::string text = std::string(FAILED_SUMMARY) + " [" + (reason.empty() ? "UNKNOWN" : reason) + "]";
  if (std::string message = member_text(data, "message"); !message.empty()) text += " \u2014 " + message;
  return text;
}

std::string tray_tooltip(const Json& payload) {
  const std::string state = payload.is_object() ? payload.value("state", "idle") : "idle";
  const Json data = payload.is_object() && payload.contains("data") ? payload["data"] : Json();
  std::string words;
  if (state == "connected") {
    std::string name = data.is_object() && data.contains("server") ? member_text(data["server"], "name") : "";
    words = name.empty() ? "연결됨" : "연결됨: " + name;
  } else if (state == "connecting") {
    words = "연결 중…";
  } else if (state == "disconnecting") {
    words = "연결 해제 중…";
  } else if (state == "failed" && data.is_object() && data.contains("retry") && data["retry"].is_object()) {
    words = "다시 연결 중 (" + std::to_string(data["retry"].value("attempt", 0)) + "번째 시도)";
  } else if (state == "failed") {
    words = std::string(FAILED_SUMMARY);
  } else {
    words = "연결 안 됨";
  }
  return "TovuVPN — " + words;
}

void NoticeRules::command(std::string_view name, bool window_visible) {
  if (name != "connect" && name != "disconnect") return;
  requested_ = true;
  from_window_ = window_visible;
  recovering_ = false;
}

std::optional<Notice> NoticeRules::state(const Json& payload, bool looking) {
  const std::string now = payload.is_object() ? payload.value("state", "idle") : "idle";
  const Json data = payload.is_object() && payload.contains("data") ? payload["data"] : Json();
  const std::string before = std::exchange(last_, now);
  if (now == before) return std::nullopt;
  const bool settled = now == "connected" || now == "failed" || now == "idle";
  const bool asked = std::exchange(requested_, settled ? false : requested_);
  const bool quiet = looking || (asked && from_window_);

  if (before == "connected" && !asked && (now == "failed" || now == "idle")) {
    // Nobody asked: the tunnel ended by itself. What follows without a command is the client
    // bringing it back: one notice when it is back, none for each attempt.
    recovering_ = now == "failed";
    if (looking) return std::nullopt;
    return Notice{std::string(DROPPED_SUMMARY),
                  now == "failed" ? dropped_body(data) : std::string(DROPPED_BODY)};
  }
  const bool back = recovering_ && now == "connected";
  if (recovering_ && (now == "connected" || now == "idle")) recovering_ = false;
  if (quiet) return std::nullopt;
  if (now == "connected") {
    std::string name = data.is_object() && data.contains("server") ? member_text(data["server"], "name") : "";
    if (back)
      return Notice{std::string(CONNECTED_SUMMARY), name.empty() ? std::string("다시 연결되었습니다.")
                                                                 : name + " 서버에 다시 연결되었습니다."};
    return Notice{std::string(CONNECTED_SUMMARY),
                  name.empty() ? std::string("연결되었습니다.") : name + " 서버에 연결되었습니다."};
  }
  if (now == "failed" && !recovering_) return Notice{std::string(FAILED_SUMMARY), failure_body(data)};
  return std::nullopt;
}

NoticeRules::NoView NoticeRules::no_view(bool asked) {
  if (!no_view_told_) {
    no_view_told_ = true;
    return {.notice = Notice{std::string(NO_VIEW_SUMMARY), std::string(NO_VIEW_BODY)}};
  }
  return {.notice = std::nullopt, .open_download = asked};
}

}  // namespace tovu
