// Traces keep a hint of each secret and lose the rest; everything around the
// secrets stays readable.
#include <gtest/gtest.h>

#include "Redactions.h"

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Redactions, UrlsKeepAHintOfEachSecret) {
  const std::string hash = "21232f297a57a5a743894a0e4a801fc3";
  struct Case {
    std::string url, traced;
  } cases[] = {
      {"http://10.0.0.7:80/cgi-bin/logon.cgi?username=admin&upswd=" + hash,
       "http://10.0.0.7:80/cgi-bin/logon.cgi?username=admin&upswd=" + kEllipsis + "1fc3"},
      {"rtsp://10.0.0.7:554/stream/4?config.login=0123456789abcdef4f2a",
       "rtsp://10.0.0.7:554/stream/4?config.login=" + kEllipsis + "4f2a"},
      {"rtsp://10.0.0.7:554/dispatch/0?config.client_type=web", "rtsp://10.0.0.7:554/dispatch/0?config.client_type=web"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:" + kEllipsis + "@cam/live"},
      {"rtmp://live.example.org/live/room7-a8f3c2e19b7d4f2a", "rtmp://live.example.org/live/" + kEllipsis + "4f2a"},
      {"RTMPS://h:443/app/ab12cd34?sign=x", "RTMPS://h:443/app/" + kEllipsis + "=x"},
      {"rtmp://h/live", "rtmp://h/live"},
      {"rtmp://h/live/", "rtmp://h/live/"},
      {"rtmp://h/app?key=0123456789abcdef4f2a/room", "rtmp://h/app?key=" + kEllipsis + "4f2a/" + kEllipsis},
      {"rtmp://h/app?a1b2c3d4e5&x=1", "rtmp://h/app?" + kEllipsis + "e5&x=" + kEllipsis},
      {"not a url?key=abc", "not a url?key=" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.url), c.traced) << c.url;
}

TEST(Redactions, EveryOccurrenceOfASecretGoes) {
  EXPECT_EQ(RedactSecret("0|\"key-0123456789ab\"|x|\"key-0123456789ab\"", "\"key-0123456789ab\""),
            "0|" + kEllipsis + "9ab\"|x|" + kEllipsis + "9ab\"");
  EXPECT_EQ(RedactSecret("-1", ""), "-1") << "no key, nothing to hide";
  EXPECT_EQ(SecretHint("short"), kEllipsis);
  EXPECT_EQ(SecretHint("12345678"), kEllipsis + "78");
  EXPECT_EQ(SecretHint(""), "");
}

}  // namespace
