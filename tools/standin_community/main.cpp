// A stand-in for the community web service, for tests only: an HTTPS server on 127.0.0.1 that
// speaks the desktop's part of the service's protocol (sign-in, sign-out, account, progress,
// vault settings, publishing, the catalog), keeps its sessions, each member's progress record and
// publications in memory and logs every request it gets. It answers only the endpoints of
// service_endpoints.txt, the one list of what the real service offers; any other request gets
// 404 {"detail": "Not Found"}.
//
//   quillstep-community-standin --cert FILE --key FILE --log FILE [--control FILE]
//
// It listens on an ephemeral port of 127.0.0.1 and prints "PORT <n>" on its first line. Each
// request is appended to the log as one JSON line {"method", "target", "headers", "body"}
// (header names in lower case). The control file, read at every request, is a JSON object that
// maps a path (without query) to a switch that changes how that path answers:
//   {"mode": "rate_limited"}  403 {"detail": "rate_limited"}
//   {"mode": "redirect"}      302 with a JSON body and a Location header
//   {"mode": "oversize", "limit": N}  200 JSON of exactly N + 1 bytes
//   {"mode": "html404"}       404 with an HTML page
//   {"mode": "error500"}      500 {"detail": "server_error"}
//   {"mode": "wrong_type"}    200 with a JSON body labelled text/plain
//   {"mode": "unauthorized"}  401 {"detail": "invalid_token"}
//   {"token_length": N}       the sign-in hands out tokens of N characters
//   {"delay_ms": N}           any of the above (or the normal answer) after N ms
//   {"url": TEXT}             publishing answers this page address
// Publications are kept per member; the progress record answers their number. A progress push
// is stored as the service stores it (achievements by id and event, goals by id, lap credits'
// lap numbers united, distance credits' laps at their largest distance, the newer presentation)
// and answered with the member's whole record, which the desktop takes as acknowledged. The
// catalog's items, preview data and documents come from the control's "catalog" member; its
// "page_size" splits the items into pages.
//   {"hold_body": N}          after N bytes of a request's body have come, no more is read and
//                             nothing is answered: the file "held" appears beside the control
//                             file, and the exchange goes on
//                             once a file "release" is put there (both are then removed); when
//                             that exchange is over, however it ended, the file "ended" appears.
//                             A test changes things at a known point of an upload this way.
// The research routes and their own switches are in research_routes.hpp. Octet-stream bodies are
// logged as "body_bytes" and "body_sha256"; "arrivals" lists the body's pieces as
// [bytes, milliseconds after the request head].
#include "research_routes.hpp"
#include "vault_routes.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  std::string cert, key, log, control;
  unsigned short port = 0;
};

using Arrivals = std::vector<std::pair<std::size_t, double>>;

struct Account {
  std::uint64_t member_id = 0;
  std::string username;
};

// One member's progress record as the service keeps it from the pushes.
struct Progress {
  std::map<std::string, json::object> achievements;     // by id, and event id where one is given
  std::map<std::string, json::object> goals;            // by id
  std::map<std::string, json::object> lap_credits;      // by event id, lap numbers united
  std::map<std::string, json::object> distance_credits; // by event id, laps at their largest
  json::object presentation;
  json::value summary; // the public profile summary the push carries
};

// "METHOD /path/" lines of the endpoint list; comments and blank lines skipped.
std::set<std::string> read_endpoints(const std::string& file) {
  std::set<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string method, path;
    if (words >> method >> path) out.insert(method + " " + path);
  }
  return out;
}

class Service {
public:
  explicit Service(Options options)
      : options_(std::move(options)), endpoints_(read_endpoints(QUILL_COMMUNITY_ENDPOINTS_FILE)) {}

  // Whether the endpoint list holds the request's method and path.
  bool offers(const http::request<http::string_body>& req, const std::string& path) const {
    return endpoints_.contains(std::string(req.method_string()) + " " + standin::pattern_of(path));
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                           const Arrivals& arrivals = {}) {
    log(req, arrivals);
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (!offers(req, path)) return reply(req, 404, detail("Not Found"));
    const json::object control = switch_for(path);
    if (auto d = control.if_contains("delay_ms"); d && d->is_int64())
      std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
    std::string mode;
    if (auto m = control.if_contains("mode"); m && m->is_string()) mode = m->as_string();
    if (mode == "rate_limited") return reply(req, 403, detail("rate_limited"));
    if (mode == "redirect") {
      auto res = reply(req, 302, "{\"moved\":true}");
      res.set(http::field::location, "https://127.0.0.1/elsewhere");
      return res;
    }
    if (mode == "oversize") {
      std::size_t limit = 65536;
      if (auto l = control.if_contains("limit"); l && l->is_int64())
        limit = static_cast<std::size_t>(l->as_int64());
      // {"pad":"xxx..."} of exactly limit + 1 bytes.
      std::string body = "{\"pad\":\"" + std::string(limit + 1 - 10, 'x') + "\"}";
      return reply(req, 200, body);
    }
    if (mode == "html404")
      return reply(req, 404, "<html><body>Not here</body></html>", "text/html; charset=utf-8");
    if (mode == "error500") return reply(req, 500, detail("server_error"));
    if (mode == "wrong_type") return reply(req, 200, "{\"ok\":true}", "text/plain");
    if (mode == "unauthorized") return reply(req, 401, detail("invalid_token"));
    if (auto r = research_.answer(
            req, path, [this](const std::string& p) { return switch_for(p); },
            [this](const std::string& token) -> std::optional<standin::MemberOf> {
              std::lock_guard lock(mutex_);
              auto found = sessions_.find(token);
              if (found == sessions_.end()) return std::nullopt;
              return standin::MemberOf{found->second.member_id};
            }))
      return *r;
    return route(req, path, control);
  }

  // The body hold of the path's switch ({"hold_body": N}), found as the routes find theirs: the
  // path, its pattern with ids as "*", the research records' shared switch; "post_only" keeps it
  // to uploads.
  std::optional<std::size_t> body_hold(const std::string& path, bool post) {
    json::object control = switch_for(path);
    if (control.empty()) control = switch_for(standin::pattern_of(path));
    constexpr std::string_view kRecords = "/api/desktop/research/records/";
    if (control.empty() && path.rfind(kRecords, 0) == 0) control = switch_for(std::string(kRecords));
    if (auto p = control.if_contains("post_only"); p && p->is_bool() && p->as_bool() && !post)
      return std::nullopt;
    auto n = control.if_contains("hold_body");
    if (!n || !n->is_int64() || n->as_int64() < 0) return std::nullopt;
    return static_cast<std::size_t>(n->as_int64());
  }
  // Where the hold's files live: beside the control file.
  std::filesystem::path marker(const char* name) const {
    return std::filesystem::path(options_.control).parent_path() / name;
  }

private:
  static std::string detail(std::string_view code) {
    return json::serialize(json::object{{"detail", code}});
  }

  static http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                                 unsigned status, std::string body,
                                                 std::string_view type = "application/json") {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, type);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  std::optional<Account> bearer(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    std::string value(it->value());
    if (value.rfind("Bearer ", 0) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(value.substr(7));
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
  }

  std::string new_token(std::size_t length) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < length; ++i)
      token.push_back(kChars[random_() % 36]);
    return token;
  }

  http::response<http::string_body> route(const http::request<http::string_body>& req,
                                          const std::string& path, const json::object& control) {
    const bool post = req.method() == http::verb::post;
    if (path == "/api/desktop/login/" && post) {
      boost::system::error_code ec;
      json::value body = json::parse(req.body(), ec);
      if (ec || !body.is_object() || !body.as_object().contains("username"))
        return reply(req, 400, detail("invalid_request"));
      const std::string username(body.at("username").as_string());
      if (body.as_object().contains("password") && body.at("password") == "wrong")
        return reply(req, 401, detail("invalid_credentials"));
      std::size_t length = 40;
      if (auto l = control.if_contains("token_length"); l && l->is_int64())
        length = static_cast<std::size_t>(l->as_int64());
      const std::string token = new_token(length);
      Account account;
      {
        std::lock_guard lock(mutex_);
        std::string key = username;
        for (char& c : key)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [it, added] = members_.try_emplace(key, 1000 + members_.size() + 1);
        account = Account{it->second, username};
        sessions_[token] = account;
      }
      json::object out;
      out["token"] = token;
      out["account"] = account_json(account);
      return reply(req, 200, json::serialize(out));
    }
    auto account = bearer(req);
    if (auto r = standin::vault_routes(req, path, account ? std::optional(account->member_id)
                                                          : std::nullopt, options_.control))
      return std::move(*r);
    if (!account) return reply(req, 401, detail("invalid_token"));
    if (path == "/api/desktop/logout/" && post) {
      std::lock_guard lock(mutex_);
      std::string value(req[http::field::authorization]);
      sessions_.erase(value.substr(7));
      return reply(req, 200, "{\"ok\":true}");
    }
    if (path == "/api/desktop/account/") {
      json::object out;
      out["account"] = account_json(*account);
      return reply(req, 200, json::serialize(out));
    }
    if (path == "/api/desktop/progress/" && post) return progress(req, *account);
    if (path == "/api/desktop/publish/" && post)
      return publish(req, target_of(req), *account, control);
    return reply(req, 404, detail("Not Found"));
  }

  static std::string target_of(const http::request<http::string_body>& req) {
    return std::string(req.target());
  }

  // A form-encoded query value ("+" a space, %XX a byte); empty when absent.
  static std::string query_value(const std::string& target, const std::string& name) {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::istringstream pairs(target.substr(q + 1));
    for (std::string pair; std::getline(pairs, pair, '&');) {
      const std::size_t eq = pair.find('=');
      if (pair.substr(0, eq) != name) continue;
      std::string out;
      const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') out.push_back(' ');
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else out.push_back(raw[i]);
      }
      return out;
    }
    return {};
  }

  // A publication: kept in memory per member and answered with its page address and summary,
  // drawn from the sent session document (a lap number keeps only that lap). The switch
// {"url": TEXT} answers that address instead.
  http::response<http::string_body> publish(const http::request<http::string_body>& req,
                                            const std::string& target, const Account& account,
                                            const json::object& control) {
    boost::system::error_code ec;
    json::value doc = json::parse(req.body(), ec);
    if (ec || !doc.is_object()) return reply(req, 400, detail("invalid_import"));
    const std::string lap = query_value(target, "lap_number");
    json::array laps;
    if (auto l = doc.as_object().if_contains("laps"); l && l->is_array())
      for (const auto& item : l->as_array())
        if (lap.empty() || (item.is_object() && item.as_object().if_contains("lap_number") &&
                            json::serialize(item.at("lap_number")) == lap))
          laps.push_back(item);
    double best = 0;
    for (const auto& item : laps)
      if (auto t = item.is_object() ? item.as_object().if_contains("lap_time_s") : nullptr;
          t && t->is_number()) {
        const double v = t->to_number<double>();
        if (v > 0 && (best == 0 || v < best)) best = v;
      }
    auto text = [&](const char* key) -> json::value {
      auto v = doc.as_object().if_contains(key);
      return v && v->is_string() ? *v : json::value(nullptr);
    };
    json::object out;
    std::lock_guard lock(mutex_);
    char id[40];
    std::snprintf(id, sizeof id, "0b5e7c3e-8f1d-4c52-9a47-%012zx", publications_.size() + 0x2f0e6f1d2a10);
    out["id"] = id;
    out["bytes"] = req.body().size();
    out["url"] = "https://127.0.0.1:" + std::to_string(options_.port) + "/sessions/" + id + "/";
    if (auto u = control.if_contains("url"); u && u->is_string()) out["url"] = *u;
    out["title"] = query_value(target, "title");
    out["track_name"] = text("track_name");
    out["car_name"] = text("car_name");
    out["lap_count"] = laps.size();
    out["best_lap_s"] = best;
    json::object kept = out;
    kept["member_id"] = account.member_id;
    kept["visibility"] = query_value(target, "visibility");
    kept["description"] = query_value(target, "description");
    kept["lap_number"] = lap;
    publications_.push_back(std::move(kept));
    return reply(req, 200, json::serialize(out));
  }

  // A whole lap number as the desktop credits them: 1 to 1,000,000.
  static std::optional<std::int64_t> lap_number_of(const json::value& v) {
    if (!v.is_int64() && !v.is_uint64()) return std::nullopt;
    const std::int64_t n = v.to_number<std::int64_t>();
    if (n < 1 || n > 1'000'000) return std::nullopt;
    return n;
  }

  static std::string text_member(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    const json::value* m = o ? o->if_contains(key) : nullptr;
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  }

  static const json::array& list_member(const json::object& body, std::string_view key) {
    static const json::array kNone;
    const json::value* m = body.if_contains(key);
    return m && m->is_array() ? m->as_array() : kNone;
  }

  // Stores a progress push in the member's record and answers the whole record. Entries that
  // lack what names them are passed over.
  http::response<http::string_body> progress(const http::request<http::string_body>& req,
                                             const Account& account) {
    boost::system::error_code ec;
    json::value parsed = json::parse(req.body(), ec);
    if (ec || !parsed.is_object()) return reply(req, 400, detail("invalid_request"));
    const json::object& body = parsed.as_object();
    std::lock_guard lock(mutex_);
    Progress& record = progress_[account.member_id];
    for (const json::value& a : list_member(body, "achievements")) {
      const std::string id = text_member(a, "id"), event = text_member(a, "event_id");
      if (id.empty()) continue;
      record.achievements.try_emplace(event.empty() ? id : id + ":" + event, a.as_object());
    }
    for (const json::value& g : list_member(body, "goals"))
      if (const std::string id = text_member(g, "id"); !id.empty())
        record.goals.try_emplace(id, g.as_object());
    for (const json::value& c : list_member(body, "lap_credits")) {
      const std::string event = text_member(c, "event_id");
      const json::value* numbers =
          event.empty() ? nullptr : c.as_object().if_contains("lap_numbers");
      if (!numbers || !numbers->is_array()) continue;
      auto [it, added] = record.lap_credits.try_emplace(event, c.as_object());
      std::set<std::int64_t> united;
      if (!added)
        for (const json::value& n : it->second.at("lap_numbers").as_array())
          united.insert(n.to_number<std::int64_t>());
      for (const json::value& n : numbers->as_array())
        if (auto lap = lap_number_of(n)) united.insert(*lap);
      if (united.empty()) {
        if (added) record.lap_credits.erase(it);
        continue;
      }
      json::array kept;
      for (std::int64_t n : united)
        kept.emplace_back(n);
      it->second["lap_numbers"] = std::move(kept);
    }
    for (const json::value& c : list_member(body, "distance_credits")) {
      const std::string event = text_member(c, "event_id");
      const json::value* laps = event.empty() ? nullptr : c.as_object().if_contains("laps");
      if (!laps || !laps->is_object()) continue;
      json::value& held_laps =
          record.distance_credits.try_emplace(event, c.as_object()).first->second["laps"];
      if (!held_laps.is_object()) held_laps = json::object();
      json::object& stored = held_laps.as_object();
      for (const auto& lap : laps->as_object()) {
        auto distance = [](const json::value& v) {
          const json::object* o = v.if_object();
          const json::value* d = o ? o->if_contains("distance_mm") : nullptr;
          return d && d->is_number() ? d->to_number<double>() : -1.0;
        };
        json::value* held = stored.if_contains(lap.key());
        if (!held || distance(lap.value()) > distance(*held)) stored[lap.key()] = lap.value();
      }
    }
    // The newer presentation wins; the desktop writes its times in one form, so they compare as
    // texts.
    if (const json::value* p = body.if_contains("presentation"); p && p->is_object())
      if (text_member(*p, "updated_at") >
          text_member(json::value(record.presentation), "updated_at"))
        record.presentation = p->as_object();
    if (const json::value* summary = body.if_contains("summary")) record.summary = *summary;

    auto values = [](const std::map<std::string, json::object>& entries) {
      json::array out;
      for (const auto& [key, entry] : entries)
        out.push_back(entry);
      return out;
    };
    std::uint64_t publications = 0;
    for (const auto& p : publications_)
      publications += p.at("member_id").as_uint64() == account.member_id;
    json::object out;
    out["achievements"] = values(record.achievements);
    out["goals"] = values(record.goals);
    out["lap_credits"] = values(record.lap_credits);
    out["distance_credits"] = values(record.distance_credits);
    out["presentation"] = record.presentation;
    out["publication_count"] = publications;
    return reply(req, 200, json::serialize(json::object{{"progress", std::move(out)}}));
  }

  static json::object account_json(const Account& a) {
    json::object out;
    out["member_id"] = a.member_id;
    out["username"] = a.username;
    return out;
  }

  json::object switch_for(const std::string& path) {
    if (options_.control.empty()) return {};
    std::ifstream in(options_.control);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value doc = json::parse(text.str(), ec);
    if (ec || !doc.is_object()) return {};
    auto found = doc.as_object().if_contains(path);
    if (!found || !found->is_object()) return {};
    return found->as_object();
  }

  void log(const http::request<http::string_body>& req, const Arrivals& arrivals) {
    json::object headers;
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = std::string(field.value());
    }
    json::object line;
    line["method"] = std::string(req.method_string());
    line["target"] = std::string(req.target());
    line["headers"] = std::move(headers);
    if (req[http::field::content_type] == "application/octet-stream") {
      line["body"] = "";
      line["body_bytes"] = req.body().size();
      line["body_sha256"] = standin::sha256_hex(req.body());
    } else {
      line["body"] = req.body();
    }
    json::array pieces;
    for (const auto& [bytes, ms] : arrivals)
      pieces.push_back(json::array{bytes, ms});
    line["arrivals"] = std::move(pieces);
    std::lock_guard lock(mutex_);
    std::ofstream out(options_.log, std::ios::app);
    out << json::serialize(line) << "\n";
  }

  Options options_;
  std::mutex mutex_;
  std::map<std::string, Account> sessions_;
  std::map<std::string, std::uint64_t> members_;
  std::vector<json::object> publications_;
  std::map<std::uint64_t, Progress> progress_;
  std::set<std::string> endpoints_;
  std::mt19937_64 random_{std::random_device{}()};
  standin::ResearchRoutes research_;
};

// Holds the body where the switch says until the test releases it (see "hold_body").
void hold_body(Service& service) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::ofstream(service.marker("held")).flush();
  while (!fs::exists(service.marker("release"), ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  fs::remove(service.marker("release"), ec);
  fs::remove(service.marker("held"), ec);
}

// Says that a held exchange is over, at the end of its connection's thread.
struct EndedMarker {
  Service& service;
  bool armed = false;
  ~EndedMarker() {
    if (armed) std::ofstream(service.marker("ended")).flush();
  }
};

void serve(Service& service, ssl::context& context, tcp::socket socket) {
  EndedMarker ended{service};
  try {
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    stream.handshake(ssl::stream_base::server);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::request_parser<http::string_body> parser;
    parser.body_limit(96 * 1024 * 1024);
    http::read_header(stream, buffer, parser);
    const std::string target(parser.get().target());
    std::optional<std::size_t> hold = service.body_hold(target.substr(0, target.find('?')),
                                                        parser.get().method() == http::verb::post);
    ended.armed = hold.has_value();
    if (hold) {
      // No window beyond the first one: a held body stays with its sender.
      int small = 65'536;
      ::setsockopt(beast::get_lowest_layer(stream).native_handle(), SOL_SOCKET, SO_RCVBUF, &small,
                   sizeof small);
    }
    // The body piece by piece, so the log shows how fast and in what sizes it came.
    const auto head = std::chrono::steady_clock::now();
    Arrivals arrivals;
    std::size_t had = parser.get().body().size();
    auto hold_when_due = [&] {
      if (hold && had >= *hold) {
        hold_body(service);
        hold.reset();
      }
    };
    hold_when_due();
    while (!parser.is_done()) {
      http::read_some(stream, buffer, parser);
      const std::size_t now = parser.get().body().size();
      if (now > had)
        arrivals.emplace_back(now - had, std::chrono::duration<double, std::milli>(
                                             std::chrono::steady_clock::now() - head)
                                             .count());
      had = now;
      hold_when_due();
    }
    req = parser.release();
    auto res = service.answer(req, arrivals);
    if (res.count("X-Standin-Drop")) {
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).close(ec);
      return;
    }
    http::write(stream, res);
    boost::system::error_code ec;
    stream.shutdown(ec);
  } catch (const std::exception&) {
    // A client that gave up (time limit, refused certificate) ends its own exchange.
  }
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--cert") options.cert = argv[i + 1];
    else if (flag == "--key") options.key = argv[i + 1];
    else if (flag == "--log") options.log = argv[i + 1];
    else if (flag == "--control") options.control = argv[i + 1];
  }
  if (options.cert.empty() || options.key.empty() || options.log.empty()) {
    std::cerr << "usage: quillstep-community-standin --cert FILE --key FILE --log FILE "
                 "[--control FILE]\n";
    return 2;
  }
  try {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(options.cert);
    context.use_private_key_file(options.key, ssl::context::pem);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    options.port = acceptor.local_endpoint().port();
    std::cout << "PORT " << options.port << std::endl;
    Service service(options);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::thread(serve, std::ref(service), std::ref(context), std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "community stand-in: " << e.what() << "\n";
    return 1;
  }
}
