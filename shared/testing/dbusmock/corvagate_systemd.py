'''systemd's manager as CorvaGate's extension units see it, for tests on a private bus.

Loads python-dbusmock's own systemd template (StartUnit, StopUnit, GetUnit, AddMockUnit) and adds
what activating and listing an extension unit needs: LoadUnit, GetUnitFileState, EnableUnitFiles,
RestartUnit, Reload, Subscribe, the units' UnitFileState and NeedDaemonReload, the services'
Environment, scripted job results, and polkit's interactive authorization.

Mock interface (org.freedesktop.DBus.Mock) on /org/freedesktop/systemd1:
  AddExtensionUnit(name, version, unitFileState, activeState)
      a loaded service unit (again: its properties set anew); version "1.0/42" becomes CORVAGATE_EXTENSION_VERSION=1.0/42 in its
      Environment, "" leaves the Environment empty.
  InstallVersion(name, version)
      the unit file on disk now carries another version: NeedDaemonReload until Reload.
  ScriptJobResults(name, results)
      results of the unit's next jobs, in order ("done", "failed", "canceled", ..., or "never" for a
      job that never ends); unscripted jobs end "done".
  SetApproval(mode)
      "none": every call is allowed; "required": a call without interactive authorization fails
      with InteractiveAuthorizationRequired, one with it is allowed; "pending": as "required", but a
      call with it waits until SetApproval decides it (then "none"/"required" allow, "denied"
      refuses); "denied": a call with it fails with AccessDenied.
  GetCalls() -> a(sb)
      every privileged call so far: method name and whether it allowed interactive authorization.
'''

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import systemd as base
# Re-exported so that loading this template installs them too.
from dbusmock.templates.systemd import AddMockUnit, GetUnit, StartTransientUnit, StopUnit  # noqa: F401

BUS_NAME = base.BUS_NAME
MAIN_OBJ = base.MAIN_OBJ
MAIN_IFACE = base.MAIN_IFACE
UNIT_IFACE = base.UNIT_IFACE
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
SYSTEM_BUS = True

VERSION_VARIABLE = 'CORVAGATE_EXTENSION_VERSION'
INTERACTIVE_REQUIRED = 'org.freedesktop.DBus.Error.InteractiveAuthorizationRequired'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
NO_SUCH_UNIT = 'org.freedesktop.systemd1.NoSuchUnit'


def load(mock, parameters):
    base.load(mock, parameters)
    mock.approval = 'none'
    mock.subscribed = False
    mock.job_results = {}
    mock.installed_versions = {}
    mock.pending_calls = []
    mock.privileged_calls = []


def unit_path(name):
    return f'{base.PATH_PREFIX}/unit/{base.escape_unit_name(name)}'


def environment_of(version):
    return dbus.Array([f'{VERSION_VARIABLE}={version}'] if version else [], signature='s')


def unit_object(mock, name):
    path = mock.units.get(str(name))
    return mockobject.objects[path] if path else None


def add_unit(mock, name, load_state, version, unit_file_state, active_state):
    '''Adds the unit, or sets every property of one added before.'''
    path = unit_path(name)
    mock.units[str(name)] = path
    properties = {
        'Id': dbus.String(name),
        'Names': dbus.Array([name], signature='s'),
        'LoadState': dbus.String(load_state),
        'ActiveState': dbus.String(active_state),
        'SubState': dbus.String('running' if active_state == 'active' else 'dead'),
        'UnitFileState': dbus.String(unit_file_state),
        'NeedDaemonReload': dbus.Boolean(False),
    }
    if path in mockobject.objects:
        mockobject.objects[path].UpdateProperties(UNIT_IFACE, properties)
        mockobject.objects[path].UpdateProperties(SERVICE_IFACE, {'Environment': environment_of(version)})
        return path
    mock.AddObject(path, UNIT_IFACE, properties, [])
    mockobject.objects[path].AddProperties(SERVICE_IFACE, {'Environment': environment_of(version)})
    return path


def authorize(mock, name, message, proceed, fail):
    '''Runs proceed() once the call is authorized; fail(exception) when it is not.'''
    interactive = bool(message.get_allow_interactive_authorization())
    mock.privileged_calls.append((name, interactive))
    if mock.approval == 'none':
        proceed()
    elif not interactive:
        fail(dbus.exceptions.DBusException('Interactive authentication required.', name=INTERACTIVE_REQUIRED))
    elif mock.approval == 'required':
        proceed()
    elif mock.approval == 'pending':
        mock.pending_calls.append((proceed, fail))
    else:
        fail(dbus.exceptions.DBusException('Access denied.', name=ACCESS_DENIED))


def start_job(mock, name, active_state):
    unit = unit_object(mock, name)
    if unit is None or unit.props[UNIT_IFACE]['LoadState'] != 'loaded':
        raise dbus.exceptions.DBusException(f'Unit {name} not found.', name=NO_SUCH_UNIT)
    job_id = mock.next_job_id
    mock.next_job_id += 1
    job_path = f'{base.PATH_PREFIX}/job/{job_id}'
    results = mock.job_results.get(str(name), [])
    result = results.pop(0) if results else 'done'
    if result == 'never':
        return job_path

    def finish():
        state = 'active' if result == 'done' else ('failed' if result == 'failed' else active_state)
        unit.UpdateProperties(UNIT_IFACE, {'ActiveState': dbus.String(state)})
        if mock.subscribed:
            mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [job_id, job_path, name, result])
        return False

    GLib.idle_add(finish)
    return job_path


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    if str(name) not in self.units:
        return add_unit(self, name, 'not-found', '', '', 'inactive')
    return self.units[str(name)]


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    unit = unit_object(self, name)
    if unit is None or unit.props[UNIT_IFACE]['LoadState'] != 'loaded':
        raise dbus.exceptions.DBusException(f'Unit file {name} does not exist.', name=NO_SUCH_UNIT)
    return unit.props[UNIT_IFACE]['UnitFileState']


@dbus.service.method(MAIN_IFACE, in_signature='')
def Subscribe(self):
    self.subscribed = True


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)', message_keyword='message',
                     async_callbacks=('reply', 'error'))
def EnableUnitFiles(self, files, _runtime, _force, message=None, reply=None, error=None):
    def proceed():
        changes = []
        for name in files:
            unit = unit_object(self, name)
            if unit is None or unit.props[UNIT_IFACE]['LoadState'] != 'loaded':
                error(dbus.exceptions.DBusException(f'Unit file {name} does not exist.', name=NO_SUCH_UNIT))
                return
            if unit.props[UNIT_IFACE]['UnitFileState'] != 'enabled':
                unit.UpdateProperties(UNIT_IFACE, {'UnitFileState': dbus.String('enabled')})
                changes.append(('symlink', f'/etc/systemd/system/multi-user.target.wants/{name}',
                                f'/usr/lib/systemd/system/{name}'))
        reply(True, dbus.Array(changes, signature='(sss)'))
    authorize(self, 'EnableUnitFiles', message, proceed, error)


def job_method(self, method, name, message, reply, error):
    def proceed():
        try:
            reply(dbus.ObjectPath(start_job(self, name, 'inactive')))
        except dbus.exceptions.DBusException as e:
            error(e)
    authorize(self, method, message, proceed, error)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', message_keyword='message',
                     async_callbacks=('reply', 'error'))
def StartUnit(self, name, _mode, message=None, reply=None, error=None):
    job_method(self, 'StartUnit', name, message, reply, error)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', message_keyword='message',
                     async_callbacks=('reply', 'error'))
def RestartUnit(self, name, _mode, message=None, reply=None, error=None):
    job_method(self, 'RestartUnit', name, message, reply, error)


@dbus.service.method(MAIN_IFACE, in_signature='', message_keyword='message', async_callbacks=('reply', 'error'))
def Reload(self, message=None, reply=None, error=None):
    def proceed():
        for name, version in list(self.installed_versions.items()):
            unit = unit_object(self, name)
            unit.UpdateProperties(UNIT_IFACE, {'NeedDaemonReload': dbus.Boolean(False)})
            unit.UpdateProperties(SERVICE_IFACE, {'Environment': environment_of(version)})
        self.installed_versions.clear()
        reply()
    authorize(self, 'Reload', message, proceed, error)


@dbus.service.method(MOCK_IFACE, in_signature='ssss')
def AddExtensionUnit(self, name, version, unit_file_state, active_state):
    add_unit(self, name, 'loaded', version, unit_file_state, active_state)


@dbus.service.method(MOCK_IFACE, in_signature='ss')
def InstallVersion(self, name, version):
    self.installed_versions[str(name)] = str(version)
    unit_object(self, name).UpdateProperties(UNIT_IFACE, {'NeedDaemonReload': dbus.Boolean(True)})


@dbus.service.method(MOCK_IFACE, in_signature='sas')
def ScriptJobResults(self, name, results):
    self.job_results[str(name)] = [str(result) for result in results]


@dbus.service.method(MOCK_IFACE, in_signature='s')
def SetApproval(self, mode):
    self.approval = str(mode)
    if self.approval == 'pending':
        return
    waiting, self.pending_calls = self.pending_calls, []
    for proceed, fail in waiting:
        if self.approval == 'denied':
            fail(dbus.exceptions.DBusException('Access denied.', name=ACCESS_DENIED))
        else:
            proceed()


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sb)')
def GetCalls(self):
    return dbus.Array([(name, dbus.Boolean(interactive)) for name, interactive in self.privileged_calls],
                      signature='(sb)')
