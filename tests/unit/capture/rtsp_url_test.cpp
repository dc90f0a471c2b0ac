#include "core/capture/rtsp_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::capture;

namespace {

constexpr const char* kSchemeRefusal = "摄像头地址只支持 rtsp:// 或 rtsps://，请检查摄像头地址（当前协议：{}）";

std::string scheme_refusal(std::string_view scheme) {
  std::string text = kSchemeRefusal;
  text.replace(text.find("{}"), 2, scheme);
  return text;
}

}  // namespace

TEST(RtspUrl, BuildsUrlsWithEncodedCredentials) {
  struct Case {
    std::string address;
    std::optional<RtspCredentials> credentials;
    std::string url;
  };
  const std::vector<Case> cases = {
      // host, port and path: credentials go in front, the address stays as typed
      {"192.168.1.10:554/Streaming/Channels/101", RtspCredentials{"admin", "12345"},
       "rtsp://admin:12345@192.168.1.10:554/Streaming/Channels/101"},
      {"  \tcam.local:8554/live \n", std::nullopt, "rtsp://cam.local:8554/live"},
      {"cam", RtspCredentials{"", ""}, "rtsp://cam"},
      // reserved and other characters are encoded, the unreserved ones kept
      {"cam/s", RtspCredentials{"user name", "p@ss:w!rd"}, "rtsp://user%20name:p%40ss%3Aw%21rd@cam/s"},
      {"cam", RtspCredentials{"aZ09-._~", "/?#[]%+"}, "rtsp://aZ09-._~:%2F%3F%23%5B%5D%25%2B@cam"},
      {"cam", RtspCredentials{"u", "密码"}, "rtsp://u:%E5%AF%86%E7%A0%81@cam"},
      // the colon is always written
      {"cam", RtspCredentials{"", "secret"}, "rtsp://:secret@cam"},
      {"cam", RtspCredentials{"viewer", ""}, "rtsp://viewer:@cam"},
      // credentials in the address win; an "@" after the first "/" is not one
      {"admin@cam:554/s", RtspCredentials{"u", "p"}, "rtsp://admin@cam:554/s"},
      {"rtsp://a:b@cam/s", RtspCredentials{"u", "p"}, "rtsp://a:b@cam/s"},
      {"cam/s@x", RtspCredentials{"u", "p"}, "rtsp://u:p@cam/s@x"},
      // rtsp and rtsps in any case are kept as written
      {"RTSP://h", std::nullopt, "RTSP://h"},
      {"RTSP://h/x", RtspCredentials{"u", "p"}, "RTSP://u:p@h/x"},
      {"rtsps://h", std::nullopt, "rtsps://h"},
      {"RtSpS://h:322", RtspCredentials{"u", "p"}, "RtSpS://u:p@h:322"},
  };
  for (const Case& c : cases) {
    const auto url = build_rtsp_url(c.address, c.credentials);
    ASSERT_TRUE(url.has_value()) << c.address << ": " << url.error().text;
    EXPECT_EQ(*url, c.url) << c.address;
  }
}

TEST(RtspUrl, RefusesBlankAddressesAndOtherSchemes) {
  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", std::string(kEmptyCameraAddressText)},
      {" \t\n ", std::string(kEmptyCameraAddressText)},
      {"http://h/a", scheme_refusal("http")},
      {"file:///etc/passwd", scheme_refusal("file")},
      {"  FILE:///etc/passwd", scheme_refusal("FILE")},
      {"rtmp://h/live", scheme_refusal("rtmp")},
      {"rtspx://h", scheme_refusal("rtspx")},
      {"://h", scheme_refusal("无法识别")},
      // what stands before a later "://" is not a scheme and is never repeated
      {"admin:Secr3t@cam/x?next=http://h", scheme_refusal("无法识别")},
  };
  for (const Case& c : cases) {
    const auto url = build_rtsp_url(c.address, RtspCredentials{"u", "p"});
    ASSERT_FALSE(url.has_value()) << c.address << " gave " << *url;
    EXPECT_EQ(url.error().text, c.error) << c.address;
  }
}

TEST(RtspUrl, MasksThePasswordOfOneUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://admin:secret@10.0.0.2:554/live?x=1", "rtsp://admin:***@10.0.0.2:554/live?x=1"},
      {"rtsp://admin:secret@10.0.0.2", "rtsp://admin:***@10.0.0.2"},
      {"rtsp://:secret@h/p", "rtsp://:***@h/p"},
      {"rtsp://a:b@c@h/p", "rtsp://a:***@h/p"},  // the last "@" ends the user information
      {"rtsp://admin@h/p", "rtsp://admin@h/p"},  // no password
      {"rtsp://h/p@x:y", "rtsp://h/p@x:y"},      // "@" in the path only
      {"admin:secret@h/p", "admin:secret@h/p"},  // no "://"
      {"rtsp://h:554/p", "rtsp://h:554/p"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_password(url), masked) << url;
}

TEST(RtspUrl, RedactsEveryUrlsUserInformationInText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ffmpeg -i rtsp://u:p@h1/a -f rtsp rtsp://x:y@h2:8554/b",
       "ffmpeg -i rtsp://***@h1/a -f rtsp rtsp://***@h2:8554/b"},
      {"rtsp://u%3A:p%40ss@127.0.0.1:554/cam: Server returned 401 Unauthorized",
       "rtsp://***@127.0.0.1:554/cam: Server returned 401 Unauthorized"},
      {"'rtsp://u:p@h' \"rtsps://v:q@g\"", "'rtsp://***@h' \"rtsps://***@g\""},
      {"rtsp://u:p@ss@h/x", "rtsp://***@h/x"},
      {"open rtsp://u:p@h?x=1#y", "open rtsp://***@h?x=1#y"},
      {"rtsp://u:p@h\\path", "rtsp://***@h\\path"},
      // a line break does not end the span
      {"rtsp://u:p@h\nrtsp://v:q@g/x", "rtsp://***@h\nrtsp://***@g/x"},
      // an authority that begins with "@" stays as it is, and so does text without "://"
      {"rtsp://@h/p and u:p@h", "rtsp://@h/p and u:p@h"},
      {"rtsp://h/p@x", "rtsp://h/p@x"},
      {"nothing here", "nothing here"},
      {"", ""},
      {"trailing ://", "trailing ://"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact_url_credentials(text), redacted) << text;
}

TEST(CredentialScope, HostsCompareWithoutCaseBracketsOrPortsAndAreNeverResolved) {
  struct Case {
    const char* configured;  // as a setting holds it
    const char* url;         // as a device names it
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"10.0.0.9", "rtsp://10.0.0.9/live", true},
      {"10.0.0.9", "rtsp://10.0.0.9:8554/live", true},  // ports do not count
      {"10.0.0.9:8000", "rtsp://10.0.0.9:554/live", true},
      {"http://10.0.0.9:8000/", "rtsp://u:p@10.0.0.9/live", true},
      {" NVR.Example.LAN ", "rtsp://nvr.example.lan/a", true},
      {"nvr.example.lan", "RTSP://NVR.EXAMPLE.LAN:554/a", true},
      {"rtsp://cam.lan/main?x=1", "rtsp://CAM.lan?tcp", true},
      {"fe80::20", "rtsp://[fe80::20]:554/a", true},  // a bare IPv6 address as typed
      {"[FE80::20]:80", "rtsp://[fe80::20]/a", true},
      {"http://[fe80::20]:80", "rtsp://[fe80::20]:554/a", true},
      {"10.0.0.9/path", "rtsp://10.0.0.9/live", true},
      // another host, a name and its address, near misses
      {"10.0.0.9", "rtsp://other-host/live", false},
      {"10.0.0.9", "rtsp://10.0.0.90/live", false},
      {"nvr.example.lan", "rtsp://10.0.0.9/a", false},
      {"10.0.0.9", "rtsp://nvr.example.lan/a", false},
      {"nvr.example.lan", "rtsp://nvr.example.lan./a", false},
      {"nvr.example.lan", "rtsp://nvr.example.lan.evil/a", false},
      {"fe80::20", "rtsp://[fe80::21]/a", false},
      // what the readers of the URL would connect to decides, not text after "/", "?" or "#"
      {"10.0.0.9", "rtsp://evil/10.0.0.9", false},
      {"10.0.0.9", "rtsp://evil?@10.0.0.9/a", false},
      {"10.0.0.9", "rtsp://evil#@10.0.0.9/a", false},
      {"10.0.0.9", "rtsp://10.0.0.9@evil/a", false},
      {"10.0.0.9", "rtsp://10.0.0.9:x@evil/a", false},
      // addresses the readers could take apart differently get nothing
      {"10.0.0.9", "rtsp://10.0.0.9:554:1/a", false},
      {"10.0.0.9", "rtsp://10.0.0.9:ab/a", false},
      {"fe80::20", "rtsp://fe80::20/a", false},
      {"fe80::20", "rtsp://[fe80::20/a", false},
      {"fe80::20", "rtsp://[fe80::20]x/a", false},
      {"10.0.0.9", "10.0.0.9/live", false},  // no "://": not a URL
      {"10.0.0.9", "rtsp:///live", false},
      // settings without a host allow nothing
      {"", "rtsp:///a", false},
      {"/dev/video0", "rtsp://dev/a", false},
      {"rtsp://user@/a", "rtsp:///a", false},
  };
  for (const Case& c : cases) {
    CredentialScope scope;
    scope.allow(c.configured);
    EXPECT_EQ(scope.allows(c.url), c.allowed) << c.configured << " / " << c.url;
  }
  EXPECT_FALSE(CredentialScope{}.allows("rtsp://10.0.0.9/a"));
}

TEST(CredentialScope, AScopedUrlCarriesTheLoginOnlyToAnAllowedHost) {
  CredentialScope scope;
  scope.allow("http://10.0.0.9:8000");
  scope.allow("cam.lan:554/main");
  const RtspCredentials login{"admin", "p@ss"};
  const struct {
    const char* address;
    const char* url;
  } cases[] = {
      {"rtsp://10.0.0.9:554/main", "rtsp://admin:p%40ss@10.0.0.9:554/main"},
      {"cam.lan/sub", "rtsp://admin:p%40ss@cam.lan/sub"},  // judged with its "rtsp://"
      {"rtsp://other-host/main", "rtsp://other-host/main"},
      {"other-host:554/main", "rtsp://other-host:554/main"},
      {"rtsp://10.0.0.9@other-host/main", "rtsp://10.0.0.9@other-host/main"},
  };
  for (const auto& c : cases) {
    const auto url = build_scoped_rtsp_url(c.address, login, scope);
    ASSERT_TRUE(url.has_value()) << c.address;
    EXPECT_EQ(*url, c.url) << c.address;
  }
  EXPECT_EQ(build_scoped_rtsp_url("rtsp://10.0.0.9/x", std::nullopt, scope), "rtsp://10.0.0.9/x");
  EXPECT_EQ(build_scoped_rtsp_url("http://10.0.0.9/x", login, scope),
            build_rtsp_url("http://10.0.0.9/x", login));  // the scheme refusal as before
}
