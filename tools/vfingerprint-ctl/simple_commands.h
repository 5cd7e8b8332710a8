#pragma once

#include <QString>

class ServiceLink;

// Commands that are one call (and a look at the result); each returns the
// exit status.
int runStatus(ServiceLink &link);
int runList(ServiceLink &link, const QString &id);
int runDelete(ServiceLink &link, const QString &id, const QString &name);
int runDeleteAll(ServiceLink &link, const QString &id);
int runRename(ServiceLink &link, const QString &id, const QString &oldName, const QString &newName);
