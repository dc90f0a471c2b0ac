// Reading ProbeMatch replies, the Probe texts, and the prober's early return without IPv4.
#include "core/vision/discovery/ws_discovery.hpp"

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_discovery_responder.hpp"

namespace corvane::vision::discovery {
namespace {

using Strings = std::vector<std::string>;

// Shorthand for expected values; whatever a case leaves out is expected to be absent, not empty.
WsDiscoveryDevice device(std::string host, Strings xaddrs, std::optional<std::string> name = std::nullopt,
                         std::optional<std::string> hardware = std::nullopt,
                         std::optional<std::uint16_t> port = std::nullopt) {
  return {std::move(host), std::move(xaddrs), std::move(name), std::move(hardware), port};
}

// Used only in failure messages, where a missing name or hardware shows as "-".
std::string describe(const std::vector<WsDiscoveryDevice>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += d.host + (d.port ? ":" + std::to_string(*d.port) : "") + " [";
    for (const auto& x : d.xaddrs) out += x + " ";
    out += "] name=" + d.name.value_or("-") + " hardware=" + d.hardware.value_or("-") + "\n";
  }
  return out;
}

// One ProbeMatch element with these addresses and scopes (each left out when null).
std::string match(const char* xaddrs, const char* scopes = nullptr, const char* prefix = "d") {
  // The prefix is put in front of every tag of the element, so a case can vary the qualified name:
  // "x:y" gives <x:y:ProbeMatch>. Scopes are written before XAddrs, so reading can't depend on the
  // addresses coming first.
  std::string out = std::string("<") + prefix +
                    ":ProbeMatch><a:EndpointReference><a:Address>urn:uuid:1</a:Address>"
                    "</a:EndpointReference>";
  if (scopes) out += std::string("<") + prefix + ":Scopes>" + scopes + "</" + prefix + ":Scopes>";
  if (xaddrs) out += std::string("<") + prefix + ":XAddrs>" + xaddrs + "</" + prefix + ":XAddrs>";
  return out + "</" + prefix + ":ProbeMatch>";
}

// The wrapper keeps the prefix d whatever prefix the matches inside it use.
std::string reply(const std::string& matches) {
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><d:ProbeMatches>" + matches +
         "</d:ProbeMatches></s:Body></s:Envelope>";
}

TEST(ParseProbeMatches, ReadsAndMergesDevices) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<WsDiscoveryDevice> devices;
  };
  // Repeats are treated differently inside one ProbeMatch and across two. Inside one, /a given
  // twice is listed twice. Across two of the same host, a, b followed by b, c gives a, b, c; the
  // missing name is filled from the second, while hardware H1 stays against H2. Words are also
  // split at the wide blank U+3000. In the unclosed cases the match that follows uses the prefix
  // e, because its closing tag would otherwise close the open d element.
  const Case cases[] = {
      {"a camera with its scopes",
       reply(match("http://192.168.1.64/onvif/device_service",
                   "onvif://www.onvif.org/name/Dock%20Camera onvif://www.onvif.org/hardware/IPC%2D3000")),
       {device("192.168.1.64", {"http://192.168.1.64/onvif/device_service"}, "Dock Camera", "IPC%2D3000")}},
      {"user details, port, path, query and fragment",
       reply(match("https://admin:p@ss@192.168.1.64:8443/onvif/device?x=1&y=/z#frag")),
       {device("192.168.1.64", {"https://192.168.1.64:8443/onvif/device"}, {}, {}, 8443)}},
      {"no scheme: http, and a port only when named",
       reply(match("192.168.1.64/onvif 192.168.1.65:81")),
       {device("192.168.1.64", {"http://192.168.1.64/onvif", "http://192.168.1.65:81"})}},
      {"a bracketed IPv6 host with a port",
       reply(match("http://[fe80::2]:8080/onvif/device_service")),
       {device("fe80::2", {"http://[fe80::2]:8080/onvif/device_service"}, {}, {}, 8080)}},
      {"a bracketed IPv6 host without port",
       reply(match("http://[fd00::9]/onvif")),
       {device("fd00::9", {"http://[fd00::9]/onvif"})}},
      {"a host name as first address names the device",
       reply(match("http://camera-7.local/onvif http://192.168.1.64/onvif")),
       {device("camera-7.local", {"http://camera-7.local/onvif", "http://192.168.1.64/onvif"})}},
      {"the first usable address names the device; repeats stay in its own list",
       reply(match("http:///x http://@/y http://192.168.1.64/a http://192.168.1.64/a\u3000http://192.168.1.64:80/b")),
       {device("192.168.1.64", {"http://192.168.1.64/a", "http://192.168.1.64/a", "http://192.168.1.64:80/b"})}},
      {"two ProbeMatch of one host: one device, the union of addresses in order, a later name fills",
       reply(match("http://192.168.1.64/a http://192.168.1.64/b", "onvif://www.onvif.org/hardware/H1") +
             match("http://192.168.1.64/b http://192.168.1.64:81/c",
                   "onvif://www.onvif.org/name/Late%20Name onvif://www.onvif.org/hardware/H2")),
       {device("192.168.1.64", {"http://192.168.1.64/a", "http://192.168.1.64/b", "http://192.168.1.64:81/c"},
               "Late Name", "H1")}},
      {"a held name is never replaced, and the held port stays",
       reply(match("http://192.168.1.64:81/a", "onvif://www.onvif.org/name/First") +
             match("http://192.168.1.64:82/a", "onvif://www.onvif.org/name/Second")),
       {device("192.168.1.64", {"http://192.168.1.64:81/a", "http://192.168.1.64:82/a"}, "First", {}, 81)}},
      {"no XAddrs, or none usable: no device, whatever the scopes",
       reply(match(nullptr, "onvif://www.onvif.org/name/Ghost") +
             match("http:// :80 http://user@/x", "onvif://www.onvif.org/name/Ghost2") +
             match("http://192.168.1.70/ok")),
       {device("192.168.1.70", {"http://192.168.1.70/ok"})}},
      {"an unclosed ProbeMatch ends the reading",
       reply(match("http://192.168.1.64/a") + "<d:ProbeMatch><d:XAddrs>http://192.168.1.65/b</d:XAddrs>" +
             match("http://192.168.1.66/c", nullptr, "e")),
       {device("192.168.1.64", {"http://192.168.1.64/a"})}},
      {"self-closing ProbeMatch and other names passed over; any prefix",
       reply("<d:ProbeMatch/><d:ProbeMatchX><d:XAddrs>http://192.168.1.1/</d:XAddrs></d:ProbeMatchX>" +
             match("http://192.168.1.64/a", nullptr, "wsdd") + match("http://192.168.1.65/a", nullptr, "x:y")),
       {device("192.168.1.64", {"http://192.168.1.64/a"}), device("192.168.1.65", {"http://192.168.1.65/a"})}},
      {"a closing tag with a blank, another case or another prefix closes nothing: the scan stops",
       reply(match("http://192.168.1.64/a") +
             "<d:ProbeMatch><d:XAddrs>http://192.168.1.65/b</d:XAddrs></d:ProbeMatch >" +
             "</D:ProbeMatch></e:ProbeMatch>" + match("http://192.168.1.66/c", nullptr, "e")),
       {device("192.168.1.64", {"http://192.168.1.64/a"})}},
      {"an element runs to the first closing tag of its own qualified name; stray closing tags pass",
       reply("</d:ProbeMatch><d:ProbeMatch xmlns:d=\"urn:x\"><d:XAddrs>http://192.168.1.64/a</d:XAddrs>"
             "</e:ProbeMatch></d:ProbeMatch>" +
             match("http://192.168.1.65/b")),
       {device("192.168.1.64", {"http://192.168.1.64/a"}), device("192.168.1.65", {"http://192.168.1.65/b"})}},
      {"only the first XAddrs and Scopes of an element count",
       reply("<d:ProbeMatch><d:Scopes>x/name/A</d:Scopes><d:XAddrs>http://192.168.1.64/1</d:XAddrs>"
             "<d:Scopes>x/name/B</d:Scopes><d:XAddrs>http://192.168.1.64/2</d:XAddrs></d:ProbeMatch>"),
       {device("192.168.1.64", {"http://192.168.1.64/1"}, "A")}},
      {"not XML at all", "\xff\xfe garbage <<<>>> <", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // Broken input has no error path of its own: the cases of garbage and empty text expect an
    // empty list, and an unclosed element still leaves the devices read before it.
    const auto devices = parse_probe_matches(c.reply);
    EXPECT_EQ(devices, c.devices) << c.name << "\n" << describe(devices);
  }
}

// One service address word: the rebuilt address, and the device's host and port.
TEST(ParseProbeMatches, RebuildsEachServiceAddressAsSchemeHostPortAndPath) {
  // The word is what a device sends in XAddrs; address is the rebuilt form expected in its list.
  struct Case {
    const char* word;
    const char* address;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://192.168.1.64/onvif/device_service", "http://192.168.1.64/onvif/device_service", "192.168.1.64", {}},
      {"https://admin:p@ss@192.168.1.64:8443/onvif/device?x=1&y=/z#frag", "https://192.168.1.64:8443/onvif/device",
       "192.168.1.64", 8443},
      {"192.168.1.64", "http://192.168.1.64", "192.168.1.64", {}},
      {"192.168.1.64:8080/onvif", "http://192.168.1.64:8080/onvif", "192.168.1.64", 8080},
      {"http://[fe80::2]:8080/onvif", "http://[fe80::2]:8080/onvif", "fe80::2", 8080},
      {"http://[fd00::9]", "http://[fd00::9]", "fd00::9", {}},
      {"rtsp://user@192.168.1.64/x", "rtsp://192.168.1.64/x", "192.168.1.64", {}},
      // The path runs from the first "/" of the rest to the next "?" or "#".
      {"http://192.168.1.64/a?b#c/d", "http://192.168.1.64/a", "192.168.1.64", {}},
      {"http://192.168.1.64/a#b?c", "http://192.168.1.64/a", "192.168.1.64", {}},
      {"http://192.168.1.64/", "http://192.168.1.64/", "192.168.1.64", {}},
      {"http://192.168.1.64?p=/q", "http://192.168.1.64/q", "192.168.1.64", {}},
      {"http://192.168.1.64:81#/f", "http://192.168.1.64:81/f", "192.168.1.64", 81},
      {"http://192.168.1.64#f/g?h", "http://192.168.1.64/g", "192.168.1.64", {}},
      {"http://192.168.1.64?q#f", "http://192.168.1.64", "192.168.1.64", {}},
      // Not a valid port: the host keeps it and is bracketed as one with a colon.
      {"http://192.168.1.64:99999/x", "http://[192.168.1.64:99999]/x", "192.168.1.64:99999", {}},
  };
  for (const Case& c : cases) {
    // Each word gets a reply of its own, without scopes, so no merging can blur the result and no
    // name or hardware is expected.
    const auto devices = parse_probe_matches(reply(match(c.word)));
    EXPECT_EQ(devices, std::vector{device(c.host, {c.address}, {}, {}, c.port)}) << c.word << "\n" << describe(devices);
  }
  // No host: the word is skipped.
  for (const char* word : {"http://", "http://:80/x", "http://user@/x", "/onvif", "?x"}) {
    EXPECT_EQ(parse_probe_matches(reply(match(word))), std::vector<WsDiscoveryDevice>{}) << word;
  }
}

TEST(ParseProbeMatches, ReadsTheResponderReplies) {
  // The same reply files that the responder sends in the namespace tests. Reading them here shows
  // whether a failure there comes from the parser or from the network side.
  const auto camera = parse_probe_matches(testing::read_file(testing::ws_discovery_reply_file("camera.xml")));
  EXPECT_EQ(camera,
            std::vector{device("10.79.0.50",
                               {"http://10.79.0.50/onvif/device_service", "http://[fd79::50]/onvif/device_service"},
                               "Dock Camera", "IPC-3000")})
      << describe(camera);
  const auto others = parse_probe_matches(testing::read_file(testing::ws_discovery_reply_file("others.xml")));
  // The parser keeps all five, even those the prober drops later for their address; from this file
  // the namespace test expects only the last. Fatal, because the checks below index the list.
  ASSERT_EQ(others.size(), 5u) << describe(others);
  EXPECT_EQ(others[1].host, "camera-7.local");
  EXPECT_EQ(others[4],
            device("10.79.8.20", {"https://10.79.8.20:8443/onvif/device_service"}, "Back Office NVR", "NVR-16", 8443));
  // The limit of 64 devices is the prober's, not the parser's, so all 70 come through here.
  EXPECT_EQ(parse_probe_matches(testing::read_file(testing::ws_discovery_reply_file("many.xml"))).size(), 70u);
}

TEST(MergeDevice, AppendsNewHostsAndFillsKnownOnes) {
  std::vector<WsDiscoveryDevice> list;
  merge_device(list, device("10.0.0.2", {"http://10.0.0.2/a"}, {}, "H", 80));
  merge_device(list, device("10.0.0.3", {"http://10.0.0.3/a"}));
  // The host is the key. The first entry keeps its place, gains /b after /a without listing /a
  // again, and takes the name N it lacked. Its hardware H and port 80 are already set, so H2 and
  // 81 are ignored.
  merge_device(list, device("10.0.0.2", {"http://10.0.0.2/b", "http://10.0.0.2/a"}, "N", "H2", 81));
  EXPECT_EQ(list, (std::vector{device("10.0.0.2", {"http://10.0.0.2/a", "http://10.0.0.2/b"}, "N", "H", 80),
                               device("10.0.0.3", {"http://10.0.0.3/a"})}));
}

TEST(ProbeEnvelopes, EqualTheGoldenTextsWithFixedIds) {
  // The generator counts its calls, so the ids show that it is asked once for each envelope and in
  // the order of the envelopes. The number is appended as a single digit, which keeps the id at
  // its normal length for the four used here.
  int next = 0;
  const auto envelopes =
      build_probe_envelopes([&] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++next); });
  // The texts are compared byte for byte, so a change in attribute order, prefix or white space
  // fails the test even where the XML would mean the same.
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
      R"(xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" )"
      R"(xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)";
  const auto golden = [&](int id, const char* type) {
    return head + "<e:Header><w:MessageID>uuid:00000000-0000-4000-8000-00000000000" + std::to_string(id) +
           "</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
           "<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
           "<e:Body><d:Probe><d:Types>" +
           type + "</d:Types></d:Probe></e:Body></e:Envelope>";
  };
  EXPECT_EQ(envelopes[0], golden(1, "dn:NetworkVideoTransmitter"));
  EXPECT_EQ(envelopes[1], golden(2, "tds:Device"));
  // The third and fourth repeat the types of the first two and differ from them only in the
  // MessageID.
  EXPECT_EQ(envelopes[2], golden(3, "dn:NetworkVideoTransmitter"));
  EXPECT_EQ(envelopes[3], golden(4, "tds:Device"));
}

TEST(ProbeEnvelopes, EachTakesAFreshVersion4Id) {
  // No generator is passed, so this covers the ids that are used by default.
  const auto envelopes = build_probe_envelopes();
  std::vector<std::string> ids;
  // The fixed 4 is the version digit of a random UUID, and the group after it must begin with 8,
  // 9, a or b, the standard variant. Only lower-case hex matches.
  const std::regex id(
      R"(<w:MessageID>uuid:([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})</w:MessageID>)");
  for (const auto& text : envelopes) {
    std::smatch found;
    // Fatal, so that an envelope without a proper id stops here with its text shown and doesn't
    // add an empty id to the list compared below.
    ASSERT_TRUE(std::regex_search(text, found, id)) << text;
    ids.push_back(found[1]);
  }
  // Sorting brings equal ids together, which std::unique needs in order to find them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(WsDiscoveryProbe, WithoutAnIpv4NetworkReturnsEmptyAtOnce) {
  // Timings of an hour: returning at all shows that nothing was sent and nothing waited for.
  const WsDiscoveryTimings hour{std::chrono::hours(1), std::chrono::hours(1)};
  // An empty list of networks.
  EXPECT_TRUE(testing::run_coro(ws_discovery_probe({}, hour)).empty());
  // A network is present but it is IPv6, so the early return has to depend on the address family
  // and not just on whether the list is empty.
  const LocalNet v6_only{*IpAddress::parse("fd79::1"), 64, 0};
  EXPECT_TRUE(testing::run_coro(ws_discovery_probe({v6_only}, hour)).empty());
}

}  // namespace
}  // namespace corvane::vision::discovery
