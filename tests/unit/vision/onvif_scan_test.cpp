#include "core/vision/onvif/onvif_scan.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corvane::vision::element_integer;
using corvane::vision::element_text;
using corvane::vision::OnvifProfile;

TEST(OnvifScan, XmlEscapeReplacesEachSpecialOnceAndKeepsTheApostrophe) {
  EXPECT_EQ(corvane::vision::xml_escape(R"(a&<b>"c'&amp;)"), "a&amp;&lt;b&gt;&quot;c'&amp;amp;");
  EXPECT_EQ(corvane::vision::xml_escape("plain 中文"), "plain 中文");
}

TEST(OnvifScan, XmlUnescapeDecodesReferencesAndKeepsEverythingElse) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"rtsp://h/cam/realmonitor?channel=1&amp;subtype=0", "rtsp://h/cam/realmonitor?channel=1&subtype=0"},
      {"&lt;&gt;&quot;&apos;&amp;amp;", "<>\"'&amp;"},
      {"&#38;&#x26;&#X41;&#20013;", "&&A中"},
      {"a & b &foo; &#; &#x; &#0; &#x110000; &#xD800; &#12a; &amp",
       "a & b &foo; &#; &#x; &#0; &#x110000; &#xD800; &#12a; &amp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::vision::xml_unescape(c.in), c.out) << c.in;
}

TEST(OnvifScan, SecurityFaultWordsCountAnywhereCaseSensitively) {
  struct Case {
    const char* answer;
    bool fault;
  };
  const Case cases[] = {
      {"<env:Subcode><env:Value>ter:NotAuthorized</env:Value>", true},
      {"<x:Value>wsse:FailedAuthentication</x:Value>", true},
      {"<p>the device said InvalidSecurity once</p>", true},
      {"<Value>notauthorized</Value>", false},
      {"<Value>Not Authorized</Value>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::vision::is_security_fault(c.answer), c.fault) << c.answer;
}

TEST(OnvifScan, ElementTextEdgeCases) {
  struct Case {
    const char* name;
    const char* xml;
    const char* local;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"spaces trimmed, references kept", "<tt:Uri>  rtsp://h/a?x=1&amp;y=2 \n</tt:Uri>", "Uri",
       "rtsp://h/a?x=1&amp;y=2"},
      {"any prefix", "<a:B><q:Uri>u</q:Uri></a:B>", "Uri", "u"},
      {"no prefix", "<Uri>u</Uri>", "Uri", "u"},
      {"empty element passed over", "<tt:Uri/><tt:Uri>later</tt:Uri>", "Uri", "later"},
      {"empty element with a space", "<tt:Uri  /><tt:Uri>later</tt:Uri>", "Uri", "later"},
      {"attributes", "<tt:Uri kind=\"x\">u</tt:Uri>", "Uri", "u"},
      {"nested markup returned", "<tt:Name><b>x</b></tt:Name>", "Name", "<b>x</b>"},
      {"first opening tag unclosed", "<tt:Uri>a<tt:Uri>b</x:Uri>", "Uri", std::nullopt},
      {"closing prefix must match", "<tt:Uri>a</Uri>", "Uri", std::nullopt},
      {"prefixed closing tag met first", "</tt:Uri><tt:Uri>a</tt:Uri>", "Uri", std::nullopt},
      {"longer names are other names", "<tt:MediaUri>m</tt:MediaUri><tt:Uri>u</tt:Uri>", "Uri", "u"},
      {"comparison is case-sensitive", "<tt:uri>u</tt:uri>", "Uri", std::nullopt},
      {"absent", "<tt:Other>u</tt:Other>", "Uri", std::nullopt},
      {"unclosed angle", "<tt:Uri", "Uri", std::nullopt},
      {"empty text", "<tt:Uri></tt:Uri>", "Uri", ""},
  };
  for (const auto& c : cases) {
    const auto got = element_text(c.xml, c.local);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.text) << c.name;
  }
}

TEST(OnvifScan, ElementIntegerEdgeCases) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"<W>1920</W>", 1920},
      {"<W> +42 </W>", 42},
      {"<W>-7</W>", -7},
      {"<W>1920px</W>", std::nullopt},
      {"<W></W>", std::nullopt},
      {"<W>19 20</W>", std::nullopt},
      {"<W>+</W>", std::nullopt},
      {"<W>+-5</W>", std::nullopt},
      {"<W>0x10</W>", std::nullopt},
      {"<W>9223372036854775807</W>", INT64_MAX},
      {"<W>9223372036854775808</W>", std::nullopt},
      {"<W>-9223372036854775808</W>", INT64_MIN},
      {"<W>-9223372036854775809</W>", std::nullopt},
      {"<V>1</V>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(element_integer(c.text, "W"), c.value) << c.text;
}

std::string profile_xml(const std::string& token, const std::string& inner) {
  return "<trt:Profiles token=\"" + token + "\" fixed=\"true\">" + inner + "</trt:Profiles>";
}

TEST(OnvifScan, ParseProfilesReadsEachProfileWithinItsOwnSegment) {
  const std::string answer =
      "<env:Body><trt:GetProfilesResponse>" +
      profile_xml("main_1",
                  "<tt:Name>Main</tt:Name><tt:VideoSourceConfiguration><tt:Name>src</tt:Name><tt:SourceToken> VS_1 "
                  "</tt:SourceToken></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration><tt:Encoding>H264"
                  "</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
                  "</tt:VideoEncoderConfiguration>") +
      // No name, no source, a width that is not a number, a negative height kept as its low 32 bits.
      profile_xml("sub&amp;1", "<tt:Encoding>H265</tt:Encoding><tt:Width>640px</tt:Width><tt:Height>-1</tt:Height>") +
      "<trt:Profiles fixed=\"false\"><tt:Name>no token</tt:Name></trt:Profiles>"
      "</trt:GetProfilesResponse></env:Body>";
  const auto profiles = corvane::vision::parse_onvif_profiles(answer);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0], (OnvifProfile{"main_1", "Main", "H264", 1920, 1080, "VS_1"}));
  // The second profile does not borrow the first one's elements, and the token's references are decoded.
  EXPECT_EQ(profiles[1], (OnvifProfile{"sub&1", "", "H265", 0, 0xFFFFFFFFu, ""}));
}

TEST(OnvifScan, ParseProfilesTakesTokensFromLongerNamesAndNothingFromNoise) {
  // "Profiles" inside another name still starts a profile when its tag carries a token.
  const auto profiles =
      corvane::vision::parse_onvif_profiles("<x:MyProfilesList token=\"t9\"><tt:Name>odd</tt:Name></x:MyProfilesList>");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].token, "t9");
  EXPECT_EQ(profiles[0].name, "odd");
  EXPECT_TRUE(corvane::vision::parse_onvif_profiles("<html><body>Profiles: none</body></html>").empty());
  EXPECT_TRUE(corvane::vision::parse_onvif_profiles("").empty());
  // A token without its closing quote is no profile.
  EXPECT_TRUE(corvane::vision::parse_onvif_profiles("<trt:Profiles token=\"abc>").empty());
}

TEST(OnvifScan, ProfileSegmentStopsAt8000BytesBeforeAMultiByteCharacter) {
  const std::string head = "<trt:Profiles token=\"long\">";
  // "中" is three bytes; the filler puts its first byte at offset 7999 of the segment.
  std::string inner = std::string(7999, ' ') + "中<tt:SourceToken>late</tt:SourceToken>";
  const std::string answer = head + inner + "</trt:Profiles>";
  const auto segment = corvane::vision::onvif_profile_segment(answer, head.size());
  EXPECT_EQ(segment.size(), 7999u);
  EXPECT_EQ(segment, std::string(7999, ' '));

  // Exactly at 8000 with an ASCII byte there: the full window.
  const std::string ascii = head + std::string(9000, 'a') + "</trt:Profiles>";
  EXPECT_EQ(corvane::vision::onvif_profile_segment(ascii, head.size()).size(), 8000u);
  // A shorter profile ends at the next "Profiles".
  EXPECT_EQ(corvane::vision::onvif_profile_segment(head + "ab</trt:Profiles>", head.size()), "ab</trt:");

  // Elements past the window are not read.
  const auto profiles = corvane::vision::parse_onvif_profiles(answer);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].source_token, "");
  const auto near = corvane::vision::parse_onvif_profiles(head + std::string(7000, ' ') +
                                                          "<tt:SourceToken>near</tt:SourceToken></trt:Profiles>");
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].source_token, "near");
}

TEST(OnvifScan, DeviceInformationFieldsAreTrimmedAndUndecoded) {
  const auto info = corvane::vision::parse_device_information(
      "<tds:GetDeviceInformationResponse><tds:Manufacturer>  A&amp;B \n</tds:Manufacturer><tds:Model>M1</tds:Model>"
      "<tds:SerialNumber>S</tds:SerialNumber></tds:GetDeviceInformationResponse>");
  EXPECT_EQ(info.manufacturer, "A&amp;B");
  EXPECT_EQ(info.model, "M1");
  EXPECT_EQ(info.firmware_version, "");
  EXPECT_EQ(info.serial_number, "S");
}

TEST(OnvifScan, ElementTextsReadsEveryElementOfTheName) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* name;
    const char* xml;
    V texts;
  };
  const Case cases[] = {
      {"all of them, any prefix, trimmed of Unicode blanks",
       "<d:XAddrs> a </d:XAddrs><XAddrs>\u3000b\u00a0</XAddrs><x:y:XAddrs>c</x:y:XAddrs>", V{"a", "b", "c"}},
      {"self-closing, closing tags, declarations and comments passed over",
       "<?XAddrs x?><!XAddrs><d:XAddrs/></d:XAddrs><d:XAddrs>a</d:XAddrs>", V{"a"}},
      {"an element ends at the first closing tag of its qualified name",
       "<d:XAddrs>a<d:XAddrs>b</d:XAddrs>c</d:XAddrs>", V{"a<d:XAddrs>b"}},
      {"another prefix does not close it", "<d:XAddrs>a</e:XAddrs>b</d:XAddrs>", V{"a</e:XAddrs>b"}},
      {"attributes and a tab in the tag", "<d:XAddrs\tk=\"v\">a</d:XAddrs>", V{"a"}},
      {"a missing closing tag ends the scan", "<a:XAddrs>1</a:XAddrs><b:XAddrs>2<c:XAddrs>3</c:XAddrs>", V{"1"}},
      {"a longer local name is another element", "<XAddrsX>1</XAddrsX>", V{}},
      {"a \"<\" without \">\" ends the scan", "<XAddrs>1</XAddrs><XAddrs", V{"1"}},
      {"empty contents", "<XAddrs>  </XAddrs>", V{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::vision::xml_element_texts(c.xml, "XAddrs"), c.texts) << c.name;
}

TEST(OnvifScan, ScopeValueTakesTheFirstScopeWithAValue) {
  const std::string scopes =
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/\u3000"
      "onvif://www.onvif.org/name/Dock%20Camera%2001%21 onvif://www.onvif.org/hardware/IPC-3000\n"
      "onvif://www.onvif.org/name/Later";
  EXPECT_EQ(corvane::vision::scope_value(scopes, "name"), "Dock Camera 01%21");
  EXPECT_EQ(corvane::vision::scope_value(scopes, "hardware"), "IPC-3000");
  EXPECT_EQ(corvane::vision::scope_value(scopes, "type"), "video_encoder");
  EXPECT_EQ(corvane::vision::scope_value(scopes, "location"), std::nullopt);
  EXPECT_EQ(corvane::vision::scope_value("onvif://www.onvif.org/name/", "name"), std::nullopt);
  EXPECT_EQ(corvane::vision::scope_value("x/name/a/b%2", "name"), "a/b%2");
  EXPECT_EQ(corvane::vision::scope_value("", "name"), std::nullopt);
}

}  // namespace
