#pragma once
// The limits under which the web administration serves its connections (webconnection_u.h).
#include <cstddef>
#include <ctime>

struct TWebServerLimits {
  size_t ConnectionThreads = 250;  // connections served at once
  size_t MaxPerAddress = 32;       // a browser opens about six
  time_t RequestSeconds = 10;      // headers and body of one request together
  time_t ReadSeconds = 5;          // one read of a request
  time_t WriteSeconds = 5;         // one write of an answer
  time_t KeepAliveSeconds = 5;     // idle wait for the next request
  size_t MaxKeepAliveRequests = 100;
  bool NoDelay = true;
};
