// PublicationHost: what the publication asks of the process that hosts it. The program's
// ServiceModule implements it; a test hands in a fake of its own.
#pragma once

class PublicationHost {
 public:
  // Logs a message; format holds at most one %s, filled from arg.
  virtual void log(const char* format, const char* arg = nullptr) = 0;
  // Asks the process to stop (the stop control code).
  virtual void requestStop() = 0;
  // The name is bound and the controller serves: the run is ready for clients.
  virtual void published() = 0;

 protected:
  ~PublicationHost() = default;
};
