// Paths. A controller is written kel.kel/HOST.Server/NAME.Controller in full, as
// HOST/NAME, or as a plain NAME on this computer; a backslash escapes '/', '.' or '\'.
// Below a plant's naming service each form may follow the sites that lead to it:
// site1.Site/kel.kel/HOST.Server/NAME.Controller, site1.Site/HOST/NAME.
// An object below it follows as kind/name steps: Cell1/robot/R1/variable/position.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kSiteKind = "Site";

// Site ids as one text: "site1", "plant2/site1", "" for none.
std::string siteText(const std::vector<std::string>& sites);

struct ControllerPath {
  std::string host;
  std::string name;
  std::vector<std::string> sites;  // the site contexts leading to it, outermost first

  CosNaming::Name toName() const;
  std::string sitePrefix() const;  // "site1.Site/", or "" for the root's own
  std::string site() const;        // "site1", "plant2/site1", or "" for the root's own
  std::string brief() const { return sitePrefix() + host + "/" + name; }  // HOST/NAME
  std::string full() const;  // [site1.Site/]kel.kel/HOST.Server/NAME.Controller
};

// Throws std::invalid_argument for text that is not a controller path.
ControllerPath parsePath(std::string_view text, const std::string& thisHost);

enum class Kind { Controller, Extension, File, Robot, Task, Variable, Command };
const char* kindName(Kind kind);    // "robot"
const char* pluralName(Kind kind);  // "robots"

struct ObjectPath {
  struct Step {
    Kind kind;
    std::string name;
  };
  ControllerPath controller;
  std::vector<Step> steps;  // empty for the controller itself
};

// Throws std::invalid_argument for text that is not an object path. The controller
// takes one component, two when the total is even, three when the path starts with
// kel.kel; the rest are kind/name pairs.
ObjectPath parseObjectPath(std::string_view text, const std::string& thisHost);

// This computer's name, as the gateway reads it.
std::string thisComputer();
