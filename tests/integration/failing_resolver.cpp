/*
 * Name lookups, blocking or asynchronous, with flags or without, all end in notFound(), which
 * counts the lookup and builds a "not found" error without touching the network. The guard class
 * puts one such GResolver in place of the process-wide default in its constructor and undoes that
 * in its destructor. The count lives in the GObject instance, so it is read through failing_ and
 * goes away with it.
 */
#include "integration/failing_resolver.h"

namespace {

struct QireloFailingResolver {
    GResolver parent;
    gint lookups;
};
struct QireloFailingResolverClass {
    GResolverClass parent;
};

G_DEFINE_TYPE(QireloFailingResolver, qirelo_failing_resolver, G_TYPE_RESOLVER)

GError* notFound(GResolver* resolver, const gchar* name)
{
    g_atomic_int_inc(&reinterpret_cast<QireloFailingResolver*>(resolver)->lookups);
    return g_error_new(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND,
                       "Error resolving “%s”: Name or service not known", name);
}

GList* lookupByName(GResolver* resolver, const gchar* name, GCancellable*, GError** error)
{
    g_propagate_error(error, notFound(resolver, name));
    return nullptr;
}

GList* lookupByNameWithFlags(GResolver* resolver, const gchar* name, GResolverNameLookupFlags,
                             GCancellable* cancellable, GError** error)
{
    return lookupByName(resolver, name, cancellable, error);
}

void lookupByNameAsync(GResolver* resolver, const gchar* name, GCancellable*, GAsyncReadyCallback callback,
                       gpointer data)
{
    // The cancellable is left out, so a cancel cannot replace the "not found" error. A task that
    // returns at once still calls back from a later main-loop turn, not from inside this call.
    GTask* task = g_task_new(resolver, nullptr, callback, data);
    g_task_return_error(task, notFound(resolver, name));
    g_object_unref(task);
}

void lookupByNameWithFlagsAsync(GResolver* resolver, const gchar* name, GResolverNameLookupFlags,
                                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
{
    lookupByNameAsync(resolver, name, cancellable, callback, data);
}

GList* lookupByNameFinish(GResolver*, GAsyncResult* result, GError** error)
{
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// GObject fills a new instance with zeros, so lookups begins at 0 without any code here.
void qirelo_failing_resolver_init(QireloFailingResolver*) {}

void qirelo_failing_resolver_class_init(QireloFailingResolverClass* type)
{
    GResolverClass* resolver = G_RESOLVER_CLASS(type);
    resolver->lookup_by_name = lookupByName;
    resolver->lookup_by_name_async = lookupByNameAsync;
    resolver->lookup_by_name_finish = lookupByNameFinish;
    resolver->lookup_by_name_with_flags = lookupByNameWithFlags;
    resolver->lookup_by_name_with_flags_async = lookupByNameWithFlagsAsync;
    resolver->lookup_by_name_with_flags_finish = lookupByNameFinish;
}

}  // namespace

namespace qirelo::test {

FailingResolver::FailingResolver()
    : previous_(g_resolver_get_default()),
      failing_(G_RESOLVER(g_object_new(qirelo_failing_resolver_get_type(), nullptr)))
{
    g_resolver_set_default(failing_);
}

FailingResolver::~FailingResolver()
{
    // The old default goes back before the references are dropped: g_resolver_get_default() gave
    // one on previous_, g_object_new() one on failing_.
    g_resolver_set_default(previous_);
    g_object_unref(previous_);
    g_object_unref(failing_);
}

int FailingResolver::lookups() const
{
    return g_atomic_int_get(&reinterpret_cast<QireloFailingResolver*>(failing_)->lookups);
}

}  // namespace qirelo::test
