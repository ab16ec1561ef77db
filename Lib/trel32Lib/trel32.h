/* trel32: RTSP client library for recording devices and IP cameras.
 *
 * A client is named by the channel number given to trel32CreateRTSPClient;
 * every later call passes that number. Several channels may be open at once.
 * Every function returns 0 on success or one of the negative TREL32_E_ codes
 * below. The callback runs on a thread of the library; all other calls may
 * come from any thread except that callback's own (see each function). */
#ifndef TREL32_H
#define TREL32_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TREL32_CALL __stdcall
#else
#define TREL32_CALL
#endif

#if defined(_WIN32) && defined(TREL32_BUILDING)
#define TREL32_API __declspec(dllexport)
#elif defined(_WIN32)
#define TREL32_API __declspec(dllimport)
#elif defined(TREL32_BUILDING)
#define TREL32_API __attribute__((visibility("default")))
#else
#define TREL32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define TREL32_OK 0
#define TREL32_E_ARGUMENT (-1)          /* null pointer, transport other than 1 */
#define TREL32_E_BAD_URL (-2)           /* not an rtsp://host[:port]/... URL */
#define TREL32_E_UNREACHABLE (-3)       /* connection refused, host or network unreachable, name unknown */
#define TREL32_E_TIMEOUT (-4)           /* the server accepted but did not answer in time */
#define TREL32_E_NOT_FOUND (-5)         /* the server has no such stream (RTSP 404) */
#define TREL32_E_NOT_AUTHORISED (-6)    /* the server refused the login (RTSP 401, 403) */
#define TREL32_E_NO_VIDEO (-7)          /* the stream holds no video at all */
#define TREL32_E_UNSUPPORTED_VIDEO (-17) /* video neither H.264 nor H.265; trel32GetCodecName names it */
#define TREL32_E_NO_PARAMETER_SETS (-8) /* no SPS and PPS (H.265: VPS, SPS and PPS) in the description nor
                                           in the stream's first 5 s */
#define TREL32_E_SET_TOO_LONG (-9)      /* a parameter set does not fit the 104-byte buffer */
#define TREL32_E_UNKNOWN_CHANNEL (-10)  /* no client on that channel */
#define TREL32_E_CHANNEL_IN_USE (-11)   /* a client already exists on that channel */
#define TREL32_E_NOT_REGISTERED (-12)   /* no callback registered on that channel */
#define TREL32_E_WRONG_THREAD (-13)     /* called from the channel's own callback */
#define TREL32_E_PROTOCOL (-14)         /* any other RTSP or stream failure */
#define TREL32_E_INTERNAL (-15)         /* out of memory or another internal failure */
#define TREL32_E_CANCELLED (-16)        /* trel32CancelOpen ended the open */

/* Stream codes of the callback. */
#define TREL32_STREAM_VIDEO 4   /* one H.264 or H.265 access unit (VideoCodec says which), Annex B,
                                   4-byte start codes; 90 kHz */
#define TREL32_STREAM_AUDIO 129 /* one AAC frame behind a 7-byte ADTS header; sample clock */

/* Frame types of the callback. */
#define TREL32_FRAME_PICTURE 1 /* an access unit without an IDR picture */
#define TREL32_FRAME_IDR 2     /* an access unit with an IDR picture (a key frame); H.265: any
                                  random-access picture (NAL types 16-23: BLA, IDR, CRA) */
#define TREL32_FRAME_AUDIO 3   /* an audio frame */

/* Video codecs of TRtspMediaInfo.VideoCodec. */
#define TREL32_VIDEO_H264 1
#define TREL32_VIDEO_H265 2

/* Audio codecs of TRtspMediaInfo.AudioCodec: what the audio stream carries is
 * AAC in every case that has audio. */
#define TREL32_AUDIO_NONE 0            /* the device sends no sound */
#define TREL32_AUDIO_AAC 1             /* AAC from the device, as it is */
#define TREL32_AUDIO_AAC_TRANSCODED 2  /* the device's other sound (G.711, ...) made AAC-LC here: mono,
                                          64 kbit/s, 16 kHz for device rates up to 16 kHz (G.711's 8 kHz),
                                          else the device's rate or 48 kHz; times on the device's clock */
#define TREL32_AUDIO_UNSUPPORTED 3     /* sound that cannot be decoded: no audio stream;
                                          trel32GetCodecName names it */

#define TREL32_PARAMETER_SET_SIZE 104
#define TREL32_AUDIO_CONFIG_SIZE 64 /* room for any AudioSpecificConfig a device sends */

/* The media description. Only the named fields are used; the rest is zero.
 * A stream of another codec fails trel32CreateRTSPClient, so a created
 * client always describes H.264 or H.265 video and, when it has audio, AAC. */
typedef struct TRtspMediaInfo {
  uint8_t Reserved0[5152];
  int32_t VideoWidth;      /* pixels */
  int32_t VideoHeight;     /* pixels */
  int32_t VideoFrameRate;  /* frames per second, rounded; 25 when the stream does not say */
  int32_t VideoCodec;      /* TREL32_VIDEO_H264 or TREL32_VIDEO_H265 */
  int32_t AudioCodec;      /* TREL32_AUDIO_ code */
  uint8_t Reserved1[8];
  int32_t AudioSampleRate; /* Hz; 0 without AAC audio */
  uint8_t Reserved2[8];
  int32_t AudioChannels;   /* 0 without AAC audio */
  uint8_t Reserved3[8];
} TRtspMediaInfo;

/* One sample. `channel` is the client's channel number; `data` is valid only
 * until the callback returns. Timestamps of both streams count from one
 * origin (the client's first packet), keep counting across reconnections and
 * never go backwards within a stream. */
typedef void(TREL32_CALL* TRtspClientCallback)(int32_t channel, void* user, uint8_t streamCode,
                                               uint8_t frameType, const uint8_t* data, int32_t length,
                                               int64_t timestamp);

/* Gives the URL for a reconnect: writes it zero-terminated into `url` (at most
 * `capacity` bytes with the zero) and returns 1, or returns 0 to keep the
 * previous URL. Runs on the client's own thread before each attempt. */
typedef int32_t(TREL32_CALL* TRtspUrlSource)(int32_t channel, void* user, char* url, int32_t capacity);

/* Starts the library once per process. */
TREL32_API int32_t TREL32_CALL trel32Init(void);
/* Stops the library: destroys every client still open. */
TREL32_API int32_t TREL32_CALL trel32Uninit(void);

/* Opens the URL over RTSP (transport 1: interleaved TCP, the only one) and
 * reads the stream description. Bounded: a refused connection fails at once,
 * a server that accepts and never answers within about 10 s. When the
 * description holds no parameter sets, it waits for the first SPS and PPS in
 * the stream (up to 5 s from the first media; TREL32_E_NO_PARAMETER_SETS
 * after) and takes the picture size and frame rate from that SPS. User and
 * password in the URL (rtsp://user:password@host/..., percent-encoded) answer
 * a server that asks for Basic or Digest authentication; nothing is sent
 * before it asks. Delivery starts
 * with trel32RegisteRTSPClientCallback. When the device drops mid-stream the
 * client reconnects by itself, pausing 1 s, then longer up to 10 s. */
TREL32_API int32_t TREL32_CALL trel32CreateRTSPClient(const char* url, int32_t channel, int32_t transport);

/* Copies the SPS and PPS (of H.264 or H.265, as VideoCodec says), each with a
 * leading 00 00 00 01, into 104-byte buffers. */
TREL32_API int32_t TREL32_CALL trel32GetSPSPPS(int32_t channel, uint8_t* sps, int32_t* spsLength, uint8_t* pps,
                                               int32_t* ppsLength);

/* Copies H.265's VPS with a leading 00 00 00 01 into a 104-byte buffer;
 * TREL32_E_NO_PARAMETER_SETS for an H.264 stream. */
TREL32_API int32_t TREL32_CALL trel32GetVPS(int32_t channel, uint8_t* vps, int32_t* vpsLength);

/* Writes FFmpeg's name of the device's codec ("h264", "hevc", "mjpeg",
 * "aac", "pcm_alaw", ...) for `streamCode` (TREL32_STREAM_VIDEO or
 * TREL32_STREAM_AUDIO) zero-terminated into `name` (`capacity` bytes; 32 is
 * enough); "" when the device sends no such stream. The video's name is also
 * there after trel32CreateRTSPClient refused the channel with
 * TREL32_E_UNSUPPORTED_VIDEO, until the next create on that channel. */
TREL32_API int32_t TREL32_CALL trel32GetCodecName(int32_t channel, uint8_t streamCode, char* name, int32_t capacity);

/* Fills the named fields of a caller-zeroed record. */
TREL32_API int32_t TREL32_CALL trel32GetMediaInfo(int32_t channel, TRtspMediaInfo* info);

/* Copies the audio stream's AudioSpecificConfig, as the device describes it
 * (TREL32_AUDIO_AAC_TRANSCODED: the two bytes of the library's AAC-LC), into
 * `config` (`capacity` bytes; TREL32_AUDIO_CONFIG_SIZE is enough) and sets
 * *length; 0 bytes when the stream has no audio. */
TREL32_API int32_t TREL32_CALL trel32GetAudioConfig(int32_t channel, uint8_t* config, int32_t capacity,
                                                    int32_t* length);

/* Samples go to the callback from now on (a second call replaces it). The
 * first registration of a client begins with the samples since the latest
 * IDR access unit read before it, so delivery starts with a key frame. */
TREL32_API int32_t TREL32_CALL trel32RegisteRTSPClientCallback(TRtspClientCallback callback, int32_t channel,
                                                               void* user);

/* When this returns, no callback of the channel is running (unless this is
 * called from that callback itself) and none will start. */
TREL32_API int32_t TREL32_CALL trel32UnRegisteRTSPClientCallback(int32_t channel);

/* A login key in the URL does not survive a restart of the device: the owner
 * that logged in names a source of fresh URLs here (null: keep the URL). */
TREL32_API int32_t TREL32_CALL trel32SetReconnectUrlSource(TRtspUrlSource source, int32_t channel, void* user);

/* Ends every open under way (trel32CreateRTSPClient, in its RTSP exchange or
 * its wait for in-band parameter sets) within about 0.1 s with
 * TREL32_E_CANCELLED; an open that begins afterwards is not affected.
 * Async-signal-safe (one atomic increment). */
TREL32_API void TREL32_CALL trel32CancelOpen(void);

/* Drops the stream the client is reading and makes it again, as after a
 * connection the device dropped (the timeline continues). For a device that
 * keeps its connection open but has stopped sending. Ignored while the client
 * is already reconnecting. */
TREL32_API int32_t TREL32_CALL trel32RestartRTSPClient(int32_t channel);

/* Stops and frees the client; returns within about a second even when the
 * device hangs (or once a running URL source has returned). Not from the channel's own callback (TREL32_E_WRONG_THREAD). */
TREL32_API int32_t TREL32_CALL trel32DestroyRTSPClient(int32_t channel);

#ifdef __cplusplus
}

static_assert(sizeof(TRtspMediaInfo) == 5204, "TRtspMediaInfo is 5204 bytes");
static_assert(offsetof(TRtspMediaInfo, VideoWidth) == 5152, "VideoWidth at 5152");
static_assert(offsetof(TRtspMediaInfo, VideoHeight) == 5156, "VideoHeight at 5156");
static_assert(offsetof(TRtspMediaInfo, VideoFrameRate) == 5160, "VideoFrameRate at 5160");
static_assert(offsetof(TRtspMediaInfo, VideoCodec) == 5164, "VideoCodec at 5164");
static_assert(offsetof(TRtspMediaInfo, AudioCodec) == 5168, "AudioCodec at 5168");
static_assert(offsetof(TRtspMediaInfo, AudioSampleRate) == 5180, "AudioSampleRate at 5180");
static_assert(offsetof(TRtspMediaInfo, AudioChannels) == 5192, "AudioChannels at 5192");
#else
_Static_assert(sizeof(TRtspMediaInfo) == 5204, "TRtspMediaInfo is 5204 bytes");
_Static_assert(offsetof(TRtspMediaInfo, AudioChannels) == 5192, "AudioChannels at 5192");
#endif

#endif /* TREL32_H */
