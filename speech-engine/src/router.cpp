/*
 * Turns a request head into either an immediate answer or an exchange that reads the form of a
 * speech request. Both ways end in a Finisher, which adds the shared headers and passes the answer
 * on at most once. The checks run in a fixed order: OPTIONS, path, method, origin, content type;
 * the first one that settles the request decides its status. Exchanges keep a reference to the
 * ConnectionContext, which must outlive them.
 */
#include "router.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "error_response.h"
#include "form.h"
#include "page.h"

namespace fenwyn_tts::server {

namespace {

enum class Route { Root, Health, Tts };

struct RouteEntry {
  std::string_view path;
  Route route;
  std::string_view method;
  std::string_view allow;  // the `allow` header of a 405 on this path
};

// GET routes answer HEAD as well.
constexpr RouteEntry kRoutes[] = {
    {"/", Route::Root, "GET", "GET,HEAD"},
    {"/health", Route::Health, "GET", "GET,HEAD"},
    {"/tts", Route::Tts, "POST", "POST"},
};

// Without a query or fragment the search gives npos and substr keeps the whole target; "/tts?x=1"
// becomes "/tts". The result is a view into `target`.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// Adds the headers every answer carries, then hands it on.
class Finisher {
 public:
  Finisher(const CorsPolicy& cors, std::optional<std::string> origin, bool head, Respond respond)
      : cors_(cors), origin_(std::move(origin)), head_(head), respond_(std::move(respond)) {}

  void operator()(std::optional<Response> response) {
    if (!respond_) return;
    // An abandoned request has no response to decorate, but the empty value is still passed on so
    // that the session learns of it.
    if (response) {
      cors_.decorate(*response, origin_);
      response->headers.emplace_back("date", http_date_now());
      if (head_) response->omit_body = true;
    }
    // Emptied before the call, so a second call, even one made from inside `respond`, stops at the
    // check above. The explicit nullptr is needed because a moved-from function has an unspecified
    // value.
    auto respond = std::move(respond_);
    respond_ = nullptr;
    respond(std::move(response));
  }

 private:
  // Held by reference while the Finisher may travel into the service's callback, so the policy
  // must live until the answer is delivered.
  const CorsPolicy& cors_;
  std::optional<std::string> origin_;
  bool head_;
  Respond respond_;
};

// Stands for a request that start has already answered: it wants no body and ignores whatever
// still arrives.
class Answered final : public RequestExchange {
 public:
  bool reading_body() const override { return false; }
  void body(std::string_view) override {}
  void end_of_body() override {}
  void body_failed(std::string_view) override {}
};

// POST /tts: reads the form while the body streams in, then hands it to the service.
class SpeechExchange final : public RequestExchange {
 public:
  SpeechExchange(FormReader reader, ConnectionContext& context, Finisher finish)
      : reader_(std::move(reader)), context_(context), finish_(std::move(finish)) {}

  bool reading_body() const override { return reading_; }

  void body(std::string_view chunk) override {
    if (!reading_) return;
    if (auto fed = reader_.feed(chunk); !fed) return refuse(fed.error());
    // The form can be complete before the transport reports the end of the body; the later
    // end_of_body call then returns at its reading_ check.
    if (reader_.complete()) end_of_body();
  }

  void end_of_body() override {
    if (!reading_) return;
    // Cleared first because reader_ and finish_ are used up below; any later body event must find
    // the exchange closed.
    reading_ = false;
    auto form = reader_.finish();
    if (!form) return refuse(form.error());
    // The callback owns the Finisher and captures nothing else, so the answer does not depend on
    // this exchange still existing.
    context_.service.text_to_speech(
        std::move(*form), context_.runtime,
        [finish = std::move(finish_)](std::optional<Response> r) mutable { finish(std::move(r)); });
  }

  void body_failed(std::string_view cause) override {
    if (!reading_) return;
    refuse(reader_.transport_failed(cause));
  }

 private:
  void refuse(const FormError& error) {
    reading_ = false;
    finish_(http_error(error.status, error.detail));
  }

  FormReader reader_;
  ConnectionContext& context_;
  Finisher finish_;
  bool reading_ = true;
};

}  // namespace

std::unique_ptr<RequestExchange> RequestExchange::start(const RequestHead& head,
                                                        ConnectionContext& context,
                                                        Respond respond) {
  Finisher finish(context.cors, head.origin, head.method == "HEAD", std::move(respond));
  // Borrows `finish` for the requests settled inside start; the speech path moves it into the
  // exchange instead and does not use this lambda afterwards.
  auto answer = [&](Response r) -> std::unique_ptr<RequestExchange> {
    finish(std::move(r));
    return std::make_unique<Answered>();
  };

  // Every OPTIONS request is a preflight, answered here without reaching a route.
  if (head.method == "OPTIONS") return answer(Response::empty(200));

  const std::string_view path = path_of(head.target);
  const RouteEntry* entry = nullptr;
  for (const auto& e : kRoutes)
    if (e.path == path) entry = &e;
  if (!entry) return answer(Response::empty(404));

  // HEAD matches GET routes only: HEAD /health runs like GET and the Finisher drops the body,
  // while HEAD /tts gets a 405 with `allow: POST`.
  const bool method_matches =
      head.method == entry->method || (entry->method == "GET" && head.method == "HEAD");
  if (!method_matches) {
    Response r = Response::empty(405);
    r.headers.emplace_back("allow", std::string(entry->allow));
    return answer(std::move(r));
  }

  switch (entry->route) {
    case Route::Root: return answer(context.service.root());
    case Route::Health: return answer(health_response());
    case Route::Tts: break;
  }

  // A page of another site must not make the service fetch locations of its choosing.
  if (!may_request_speech(head.origin, context.cors, context.own_origins))
    return answer(http_error(403, "Requests from this origin are not allowed"));

  auto reader = FormReader::begin(head.content_type);
  if (!reader) return answer(http_error(reader.error().status, reader.error().detail));
  return std::make_unique<SpeechExchange>(std::move(*reader), context, std::move(finish));
}

// Day and month names come from fixed tables because the header needs English names whatever the
// locale. tm_year counts from 1900.
std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace fenwyn_tts::server
