/* A GStreamer source for the app's own scheme ("kx://app/..."), loaded by
 * the web process so that <video> and <audio> can play what the app serves
 * (attachments under "/msgmedia/", say). The web view's media player hands
 * playback to GStreamer, which has no element for a scheme it does not know,
 * and the web view's own source only speaks http, https and blob. This
 * element reads byte ranges from the launcher over the Unix socket named by
 * KX_MEDIA_SOCKET; the launcher answers them through the same asset chain
 * as every other request of the page (media_feed.cpp holds the other end).
 *
 * Wire, one connection per element, requests answered in order:
 *   request:  "GET <offset> <length> <path?query>\n"
 *   answer:   "<status> <total size> <body length> <content type>\n" <body>
 * Length 0 asks only for the status and the size.
 *
 * Written in C against GStreamer alone: the module is loaded into a process
 * that has none of the launcher's libraries. */
#include <errno.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define KX_TYPE_SRC (kx_src_get_type())
G_DECLARE_FINAL_TYPE(KxSrc, kx_src, KX, SRC, GstBaseSrc)

struct _KxSrc {
  GstBaseSrc parent;
  gchar* uri;
  gchar* path; /* "/msgmedia/43?x=1": what follows the authority */
  int fd;
  gint flushing;
  guint64 size;
  GMutex lock; /* uri against start/stop */
};

enum { PROP_0, PROP_LOCATION };

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void kx_src_uri_handler_init(gpointer iface, gpointer data);
G_DEFINE_TYPE_WITH_CODE(KxSrc, kx_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, kx_src_uri_handler_init))

/* "kx://app/a/b?c" -> "/a/b?c"; NULL when the uri is not of our scheme. */
static gchar* path_of(const gchar* uri) {
  if (!uri || g_ascii_strncasecmp(uri, "kx://", 5) != 0) return NULL;
  const gchar* rest = uri + 5;
  const gchar* slash = strchr(rest, '/');
  gchar* path = g_strdup(slash ? slash : "/");
  gchar* hash = strchr(path, '#');
  if (hash) *hash = '\0';
  /* The request line is space- and newline-delimited. */
  for (gchar* p = path; *p; p++)
    if (*p == ' ' || *p == '\n' || *p == '\r') {
      g_free(path);
      return NULL;
    }
  return path;
}

static gboolean set_location(KxSrc* self, const gchar* uri, GError** error) {
  gchar* path = path_of(uri);
  if (!path) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not a kx:// location: %s", uri ? uri : "(null)");
    return FALSE;
  }
  g_mutex_lock(&self->lock);
  g_free(self->uri);
  g_free(self->path);
  self->uri = g_strdup(uri);
  self->path = path;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

static gboolean write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return FALSE;
    p += w;
    n -= (size_t)w;
  }
  return TRUE;
}

static gboolean read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return FALSE;
    p += r;
    n -= (size_t)r;
  }
  return TRUE;
}

/* Sends one request and reads the answer's head; the body, *body_len bytes,
 * is left on the socket for the caller. */
static gboolean request(KxSrc* self, guint64 offset, guint length, int* status, guint64* total, guint64* body_len) {
  gchar* line = g_strdup_printf("GET %" G_GUINT64_FORMAT " %u %s\n", offset, length, self->path);
  gboolean ok = write_all(self->fd, line, strlen(line));
  g_free(line);
  if (!ok) return FALSE;
  char head[512];
  size_t n = 0;
  for (;;) {
    if (n + 1 >= sizeof head) return FALSE;
    if (!read_all(self->fd, head + n, 1)) return FALSE;
    if (head[n] == '\n') break;
    n++;
  }
  head[n] = '\0';
  unsigned long long t = 0, b = 0;
  if (sscanf(head, "%d %llu %llu", status, &t, &b) != 3) return FALSE;
  *total = t;
  *body_len = b;
  return TRUE;
}

static gboolean connect_feed(KxSrc* self) {
  const char* sock = g_getenv("KX_MEDIA_SOCKET");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!sock || strlen(sock) >= sizeof addr.sun_path) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The launcher's media socket is not known"), (NULL));
    return FALSE;
  }
  strcpy(addr.sun_path, sock);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not reach the launcher for %s", self->uri),
                      ("connect: %s", g_strerror(err)));
    return FALSE;
  }
  g_atomic_int_set(&self->fd, fd);
  return TRUE;
}

static gboolean kx_src_start(GstBaseSrc* base) {
  KxSrc* self = KX_SRC(base);
  if (!self->path) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No location set"), (NULL));
    return FALSE;
  }
  if (!connect_feed(self)) return FALSE;
  int status = 0;
  guint64 total = 0, body = 0;
  if (!request(self, 0, 0, &status, &total, &body) || body != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The launcher did not answer for %s", self->uri), (NULL));
    return FALSE;
  }
  if (status != 200 && status != 206) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s answered %d", self->uri, status), (NULL));
    return FALSE;
  }
  self->size = total;
  return TRUE;
}

static gboolean kx_src_stop(GstBaseSrc* base) {
  KxSrc* self = KX_SRC(base);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

/* A flush (a seek, a stop) wakes a read blocked on the launcher by shutting
 * the connection down; the next read opens a new one. */
static gboolean kx_src_unlock(GstBaseSrc* base) {
  g_atomic_int_set(&KX_SRC(base)->flushing, 1);
  int fd = g_atomic_int_get(&KX_SRC(base)->fd);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  return TRUE;
}

static gboolean kx_src_unlock_stop(GstBaseSrc* base) {
  KxSrc* self = KX_SRC(base);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  g_atomic_int_set(&self->flushing, 0);
  return TRUE;
}

static gboolean kx_src_get_size(GstBaseSrc* base, guint64* size) {
  *size = KX_SRC(base)->size;
  return TRUE;
}

static gboolean kx_src_is_seekable(GstBaseSrc* base) {
  (void)base;
  return TRUE;
}

static GstFlowReturn kx_src_create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  KxSrc* self = KX_SRC(base);
  if (offset >= self->size) return GST_FLOW_EOS;
  if (length == 0) length = 4096;
  if (self->fd < 0 && !connect_feed(self)) return GST_FLOW_ERROR;
  int status = 0;
  guint64 total = 0, body = 0;
  if (!request(self, offset, length, &status, &total, &body) || (status != 200 && status != 206) ||
      body > length) {
    if (g_atomic_int_get(&self->flushing)) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Reading %s failed", self->uri), ("status %d", status));
    return GST_FLOW_ERROR;
  }
  if (body == 0) return GST_FLOW_EOS;
  GstBuffer* buf = gst_buffer_new_allocate(NULL, body, NULL);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_WRITE);
  gboolean ok = read_all(self->fd, (char*)map.data, body);
  gst_buffer_unmap(buf, &map);
  if (!ok) {
    gst_buffer_unref(buf);
    if (g_atomic_int_get(&self->flushing)) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Reading %s failed", self->uri), ("connection lost"));
    return GST_FLOW_ERROR;
  }
  GST_BUFFER_OFFSET(buf) = offset;
  GST_BUFFER_OFFSET_END(buf) = offset + body;
  *out = buf;
  return GST_FLOW_OK;
}

static void kx_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id == PROP_LOCATION)
    set_location(KX_SRC(object), g_value_get_string(value), NULL);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void kx_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  KxSrc* self = KX_SRC(object);
  if (id == PROP_LOCATION) {
    g_mutex_lock(&self->lock);
    g_value_set_string(value, self->uri);
    g_mutex_unlock(&self->lock);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void kx_src_finalize(GObject* object) {
  KxSrc* self = KX_SRC(object);
  if (self->fd >= 0) close(self->fd);
  g_free(self->uri);
  g_free(self->path);
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(kx_src_parent_class)->finalize(object);
}

static void kx_src_init(KxSrc* self) {
  self->fd = -1;
  g_mutex_init(&self->lock);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

static void kx_src_class_init(KxSrcClass* klass) {
  GObjectClass* gobject = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  gobject->set_property = kx_src_set_property;
  gobject->get_property = kx_src_get_property;
  gobject->finalize = kx_src_finalize;
  g_object_class_install_property(gobject, PROP_LOCATION,
                                  g_param_spec_string("location", "Location", "kx:// location to read", NULL,
                                                      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  gst_element_class_set_static_metadata(element, "Launcher media source", "Source/File",
                                        "Reads the launcher's own kx:// resources", "Kestrova");
  gst_element_class_add_static_pad_template(element, &src_template);
  base->start = kx_src_start;
  base->stop = kx_src_stop;
  base->unlock = kx_src_unlock;
  base->unlock_stop = kx_src_unlock_stop;
  base->get_size = kx_src_get_size;
  base->is_seekable = kx_src_is_seekable;
  base->create = kx_src_create;
}

static GstURIType uri_get_type(GType type) {
  (void)type;
  return GST_URI_SRC;
}

static const gchar* const* uri_get_protocols(GType type) {
  (void)type;
  static const gchar* protocols[] = {"kx", NULL};
  return protocols;
}

static gchar* uri_get_uri(GstURIHandler* handler) {
  KxSrc* self = KX_SRC(handler);
  g_mutex_lock(&self->lock);
  gchar* uri = g_strdup(self->uri);
  g_mutex_unlock(&self->lock);
  return uri;
}

static gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  return set_location(KX_SRC(handler), uri, error);
}

static void kx_src_uri_handler_init(gpointer iface, gpointer data) {
  (void)data;
  GstURIHandlerInterface* i = (GstURIHandlerInterface*)iface;
  i->get_type = uri_get_type;
  i->get_protocols = uri_get_protocols;
  i->get_uri = uri_get_uri;
  i->set_uri = uri_set_uri;
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "kxsrc", GST_RANK_PRIMARY, KX_TYPE_SRC);
}

#define PACKAGE "kestrova"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kxsrc, "The launcher's own media source", plugin_init, "1.0",
                  "Proprietary", "kestrova", "kestrova")
