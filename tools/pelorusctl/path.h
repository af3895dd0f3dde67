// Controller paths: kel.kel/HOST.Server/NAME.Controller, written in full, as HOST/NAME,
// or as a plain NAME on this computer. A backslash escapes '/', '.' or '\'.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>
#include <string_view>

struct ControllerPath {
  std::string host;
  std::string name;

  CosNaming::Name toName() const;
  std::string brief() const { return host + "/" + name; }  // HOST/NAME
  std::string full() const;                                  // kel.kel/HOST.Server/NAME.Controller
};

// Throws std::invalid_argument for text that is not a controller path.
ControllerPath parsePath(std::string_view text, const std::string& thisHost);

// This computer's name, as the gateway reads it.
std::string thisComputer();
