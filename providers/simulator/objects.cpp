/*
 * Carries out the calls a client makes on variables, robots, tasks, commands and extensions. Work
 * is passed as a lambda to the Call that call() builds, so logging and scripted answers stay out
 * of the methods here. Robot moves go through motion and task changes through change: both check
 * and write shared state under the part's mutex, then post an event to the World once the mutex is
 * free. Commands keep their state in CommandData and post nothing.
 */
#include "objects.h"

#include <cmath>

namespace sim {
namespace {

constexpr LONG kRobotType = 1, kTaskType = 1, kCommandType = 1, kExtensionType = 1;

VARIANT text(std::u16string_view value) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(makeText(value, &v))) VariantInit(&v);
  return v;
}

}  // namespace

// The base is initialised before data_, so it reads its arguments before data is moved from. For
// name, help and id it keeps only views and a reference into that data, which data_ keeps alive.
Variable::Variable(VariablePtr data)
    : Child(u"Variable", data->name, data->type, data->help, data->id),
      data_(std::move(data)) {}

HRESULT Variable::get_DateTime(VARIANT* out) {
  return call(u"get_DateTime").variant(out, [&](VARIANT* v) {
    Stamp stamp;
    if (HRESULT hr = data_->read(nullptr, &stamp); FAILED(hr)) return hr;
    v->vt = VT_DATE;
    // For a stamp from stampOf the date is built from whole seconds, so noon on 1 January 1970 is
    // 25569 + 43200 / 86400 = 25569.5; the fraction of a second is left to get_Microsecond.
    v->date = stamp.date;
    return S_OK;
  });
}

HRESULT Variable::get_Value(VARIANT* out) {
  return call(u"get_Value").variant(out, [&](VARIANT* v) { return data_->read(v, nullptr); });
}

HRESULT Variable::put_Value(VARIANT value) {
  return call(u"put_Value", value).none([&] { return data_->write(value); });
}

HRESULT Variable::get_Microsecond(LONG* out) {
  return call(u"get_Microsecond").numberWith(out, [&](LONG* o) {
    Stamp stamp;
    HRESULT hr = data_->read(nullptr, &stamp);
    *o = stamp.microsecond;
    return hr;
  });
}

Robot::Robot(std::shared_ptr<World> world, RobotData& data)
    : Owner(u"Robot", data.name, kRobotType, u"", data.id, data.variables),
      world_(std::move(world)), data_(data) {}

HRESULT Robot::get_Help(BSTR* out) { return helpOf(out, {u"Robot ", data_.name, u", 6 axes"}); }

// Holds the mutex from the state check to the write, so two motions cannot overwrite each other:
// two Drives of 5 on an axis at 10 end at 20. The step works on a copy of the position; if it
// fails, the stored position is unchanged and no event is posted.
HRESULT Robot::motion(const std::function<HRESULT(std::vector<double>& axes)>& step) {
  VariantVar position;
  {
    std::lock_guard lock(data_.mutex);
    VariantVar state;
    data_.state->read(state.get(), nullptr);
    if (viewOf(state->bstrVal) != u"ready") return kBusy;
    VariantVar current;
    if (HRESULT hr = data_.position->read(current.get(), nullptr); FAILED(hr)) return hr;
    std::optional<std::vector<double>> axes = numbersOf(*current.get(), RobotData::kAxes);
    if (!axes || axes->size() != RobotData::kAxes) return E_UNEXPECTED;
    if (HRESULT hr = step(*axes); FAILED(hr)) return hr;
    if (HRESULT hr = makeNumberArray(VT_R8, *axes, position.get()); FAILED(hr)) return hr;
    // The stored value and the event each need an array of their own: kept gives its copy up to
    // set, while position is moved into the event.
    VariantVar kept;
    if (HRESULT hr = VariantCopy(kept.get(), position.get()); FAILED(hr)) return hr;
    data_.position->set(kept.detach());
  }
  world_->post({data_.name + u" motion ended", data_.name, u"", std::move(position)});
  return S_OK;
}

HRESULT Robot::setState(const char16_t* state) {
  // The same mutex as in motion, so a Halt or Hold cannot slip in between a motion's state check
  // and its write. The old state is not looked at, so Unhold also ends a halt.
  std::lock_guard lock(data_.mutex);
  data_.state->set(text(state));
  return S_OK;
}

HRESULT Robot::Accelerate(LONG number, FLOAT value1, FLOAT value2) {
  return call(u"Accelerate", number, value1, value2).none([&] {
    VARIANT v;
    const double values[] = {value1, value2};
    if (HRESULT hr = makeNumberArray(VT_R4, values, &v); FAILED(hr)) return hr;
    data_.acceleration->set(v);
    return S_OK;
  });
}

HRESULT Robot::Change(BSTR option) {
  return call(u"Change", option).none([&] {
    data_.tool->set(text(textOf(option)));
    return S_OK;
  });
}

HRESULT Robot::Chuck(BSTR option) {
  return call(u"Chuck", option).none([&] {
    VARIANT v;
    makeBool(true, &v);
    data_.chuck->set(v);
    return S_OK;
  });
}

HRESULT Robot::Unchuck(BSTR option) {
  return call(u"Unchuck", option).none([&] {
    VARIANT v;
    makeBool(false, &v);
    data_.chuck->set(v);
    return S_OK;
  });
}

HRESULT Robot::Drive(LONG number, FLOAT value, BSTR option) {
  return call(u"Drive", number, value, option).none([&] {
    return motion([&](std::vector<double>& axes) {
      // Axes count from 1, so number 1 is axes[0]. As this runs inside motion, a held robot
      // answers kBusy even to a bad number.
      if (number < 1 || number > static_cast<LONG>(axes.size())) return E_INVALIDARG;
      axes[number - 1] += value;
      return S_OK;
    });
  });
}

HRESULT Robot::GoHome() {
  return call(u"GoHome").none([&] {
    return motion([](std::vector<double>& axes) {
      std::fill(axes.begin(), axes.end(), 0.0);
      return S_OK;
    });
  });
}

HRESULT Robot::Halt(BSTR option) {
  return call(u"Halt", option).none([&] { return setState(u"halted"); });
}
HRESULT Robot::Hold(BSTR option) {
  return call(u"Hold", option).none([&] { return setState(u"held"); });
}
HRESULT Robot::Unhold(BSTR option) {
  return call(u"Unhold", option).none([&] { return setState(u"ready"); });
}

HRESULT Robot::Move(LONG number, VARIANT data, BSTR option) {
  return call(u"Move", number, data, option).none([&] {
    // Checked before motion, so bad data gives DISP_E_TYPEMISMATCH even on a held robot. numbersOf
    // admits at most kAxes numbers and motion insists on exactly kAxes axes, so the copy cannot
    // run past the end. Data of 10 and 20 sets axes 1 and 2 and leaves the others.
    std::optional<std::vector<double>> target = numbersOf(data, RobotData::kAxes);
    if (!target) return DISP_E_TYPEMISMATCH;
    return motion([&](std::vector<double>& axes) {
      std::copy(target->begin(), target->end(), axes.begin());
      return S_OK;
    });
  });
}

HRESULT Robot::Rotate(VARIANT data1, FLOAT value, VARIANT data2, BSTR option) {
  return call(u"Rotate", data1, value, data2, option).none([&] {
    std::optional<double> axis = numberOf(data1);
    if (!axis) return DISP_E_TYPEMISMATCH;
    return motion([&](std::vector<double>& axes) {
      // Tests the number while it is still a double: 2.5 is refused, not cut to 2, and NaN fails
      // the first test, so the cast to an index gets a whole number in range.
      if (*axis != std::floor(*axis) || *axis < 1 || *axis > static_cast<double>(axes.size()))
        return E_INVALIDARG;
      axes[static_cast<std::size_t>(*axis) - 1] += value;
      return S_OK;
    });
  });
}

HRESULT Robot::Speed(LONG number, FLOAT value) {
  return call(u"Speed", number, value).none([&] {
    VARIANT v;
    v.vt = VT_R4;
    v.fltVal = value;
    data_.speed->set(v);
    return S_OK;
  });
}

Task::Task(std::shared_ptr<World> world, TaskData& data)
    : Owner(u"Task", data.name, kTaskType, u"", data.id, data.variables),
      world_(std::move(world)), data_(data) {}

HRESULT Task::get_Help(BSTR* out) {
  return helpOf(out, {u"Task ", data_.name, u" running ", data_.fileName});
}

HRESULT Task::get_FileName(BSTR* out) { return call(u"get_FileName").bstr(out, data_.fileName); }

// The mode is written even if the state stays the same: Start with another mode on a running task
// changes the mode but posts no event. Delete passes no mode, so the last one remains.
HRESULT Task::change(const char16_t* state, std::optional<LONG> mode) {
  bool changed = false;
  {
    std::lock_guard lock(data_.mutex);
    if (data_.deleted) return std::u16string_view(state) == u"deleted" ? S_OK : kNotFound;
    VariantVar current;
    data_.state->read(current.get(), nullptr);
    changed = viewOf(current->bstrVal) != state;
    if (changed) data_.state->set(text(state));
    data_.deleted = std::u16string_view(state) == u"deleted";
    if (mode) {
      VARIANT v;
      makeLong(*mode, &v);
      data_.mode->set(v);
    }
  }
  if (changed) {
    std::u16string name(data_.name);
    world_->post({name + u" " + state, name, u"", VariantVar(text(state))});
  }
  return S_OK;
}

HRESULT Task::Delete(BSTR option) {
  return call(u"Delete", option).none([&] { return change(u"deleted", std::nullopt); });
}
HRESULT Task::Start(LONG mode, BSTR option) {
  return call(u"Start", mode, option).none([&] { return change(u"running", mode); });
}
HRESULT Task::Stop(LONG mode, BSTR option) {
  return call(u"Stop", mode, option).none([&] { return change(u"stopped", mode); });
}

Command::Command(std::shared_ptr<World> world, CommandData& data)
    : Child(u"Command", data.name, kCommandType, u"", data.id),
      world_(std::move(world)), data_(data) {}

HRESULT Command::get_Help(BSTR* out) { return helpOf(out, {u"Command ", data_.name}); }

HRESULT Command::get_Parameters(VARIANT* out) {
  return call(u"get_Parameters").variant(out, [&](VARIANT* v) {
    std::lock_guard lock(data_.mutex);
    return VariantCopy(v, data_.parameters.get());
  });
}

HRESULT Command::put_Parameters(VARIANT parameters) {
  return call(u"put_Parameters", parameters).none([&] {
    // Copied before the lock, so a failed copy leaves the old parameters in place. Clearing the
    // old VARIANT may release an object and run its code, which must not happen while the mutex is
    // held.
    VariantVar copy;
    if (HRESULT hr = VariantCopy(copy.get(), &parameters); FAILED(hr)) return hr;
    std::lock_guard lock(data_.mutex);
    std::swap(copy, data_.parameters);  // the old one is cleared after the lock
    return S_OK;
  });
}

HRESULT Command::get_State(LONG* out) {
  return call(u"get_State").numberWith(out, [&](LONG* o) {
    std::lock_guard lock(data_.mutex);
    *o = data_.currentState();
    return S_OK;
  });
}

HRESULT Command::get_Timeout(LONG* out) {
  return call(u"get_Timeout").numberWith(out, [&](LONG* o) {
    std::lock_guard lock(data_.mutex);
    *o = data_.timeout;
    return S_OK;
  });
}

HRESULT Command::put_Timeout(LONG timeout) {
  return call(u"put_Timeout", timeout).none([&] {
    std::lock_guard lock(data_.mutex);
    data_.timeout = timeout;
    return S_OK;
  });
}

HRESULT Command::Cancel() {
  return call(u"Cancel").none([&] {
    std::lock_guard lock(data_.mutex);
    if (data_.currentState() == CommandData::Running) data_.state = CommandData::Cancelled;
    return S_OK;
  });
}

HRESULT Command::Execute(LONG mode, VARIANT* out) {
  return call(u"Execute", mode).variant(out, [&](VARIANT* v) {
    std::lock_guard lock(data_.mutex);
    // Asks currentState() rather than the state field, because no method here writes TimedOut when
    // the time runs out. A command past its timeout can be started again.
    if (data_.currentState() == CommandData::Running) return kBusy;
    data_.state = mode == 0 ? CommandData::Done : CommandData::Running;
    data_.started = std::chrono::steady_clock::now();
    return makeText(std::u16string(data_.name) + (mode == 0 ? u" done" : u" started"), v);
  });
}

Extension::Extension(std::shared_ptr<World> world, ExtensionData& data)
    : Owner(u"Extension", data.name, kExtensionType, data.help, data.id, data.variables),
      world_(std::move(world)), data_(data) {}

HRESULT Extension::perform(BSTR command, const VARIANT& param, VARIANT* out) {
  // The answer is made before anything is recorded, so a failed copy leaves lastCommand and
  // executions unchanged.
  if (HRESULT hr = VariantCopy(out, &param); FAILED(hr)) return hr;
  std::lock_guard lock(data_.mutex);
  data_.lastCommand->set(text(textOf(command)));
  VariantVar count;
  data_.executions->read(count.get(), nullptr);
  VARIANT next;
  // Adds as unsigned, since signed overflow is undefined: 2147483647 is followed by -2147483648.
  makeLong(static_cast<LONG>(static_cast<ULONG>(count->lVal) + 1), &next);
  data_.executions->set(next);
  return S_OK;
}

}  // namespace sim
