// The console's routes: the JSON face at /api/... and the pages.
//
//   GET /api/controllers                          the plant (the last examination)
//   GET /api/controllers/ID                       one controller's entry and message status
//   GET /api/controllers/ID/tree                  its object tree with every value
//   GET /api/controllers/ID/objects/PATH          one object: attributes and children's names
//   GET /api/controllers/ID/robots                every robot's position variables
//   GET /api/controllers/ID/messages              text/event-stream
//
// ID is HOST/NAME, with SITE.Site/ before it below a plant's naming service, written as
// pelorusctl writes it. Every failure is {"error": {"code", "message", "hint"}}.
#pragma once

#include "files.h"
#include "http/server.h"
#include "messages.h"
#include "plant.h"
#include "reads.h"

struct Console {
  Plant& plant;
  MessageSource& messages;
  StreamSlots& streams;
  const WebFiles& files;
  ReadLimits limits;
};

void addRoutes(http::Server& server, Console& console);
