# The helper each pool worker keeps beside its office: one UNO connection to that office,
# through which every Word document of the worker becomes a PDF.
#
# Started as: python3 -I -c <this text> <pipe name>, with a socket on standard input and
# output. Once connected it writes "ready\n". Each request is three fields, each ended by
# a NUL byte: the source's file URL, the import filter (may be empty), the PDF's file URL.
# Each answer is one line: "ok" or "error <reason>". The end of the input ends it.
# Names travel as data only; nothing here goes through a shell.
import os
import sys
import time


def answer(text):
    data = (text.replace("\n", " ") + "\n").encode("utf-8", "replace")
    while data:
        data = data[os.write(1, data):]


def connect(pipe_name):
    import uno
    from com.sun.star.connection import NoConnectException

    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name
    # The office is started beside this helper and may take a while to listen; the
    # program that started both ends them when it has waited long enough.
    while True:
        try:
            context = resolver.resolve(url)
            break
        except NoConnectException:
            time.sleep(0.02)
    return context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)


def prop(name, value):
    import uno

    p = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
    p.Name = name
    p.Value = value
    return p


def convert(desktop, source, filter_name, pdf):
    # The same arguments as soffice --convert-to pdf gives the office: the PDF is the one it makes.
    load = [prop("Referer", "private:OpenEvent"), prop("ReadOnly", True), prop("OpenNewView", True),
            prop("Hidden", True), prop("Silent", True)]
    if filter_name:
        load.append(prop("FilterName", filter_name))
    document = desktop.loadComponentFromURL(source, "_blank", 0, tuple(load))
    if document is None:
        return "error the office could not open the document"
    try:
        document.storeToURL(pdf, (prop("ConversionRequestOrigin", "CommandLine"), prop("Overwrite", True),
                                  prop("FilterName", "writer_pdf_Export")))
    finally:
        try:
            document.close(True)
        except Exception:
            document.dispose()
    return "ok"


def requests():
    pending = b""
    fields = []
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            return
        pending += chunk
        while b"\0" in pending:
            field, pending = pending.split(b"\0", 1)
            fields.append(field.decode("utf-8", "surrogateescape"))
            if len(fields) == 3:
                yield fields
                fields = []


def main():
    try:
        desktop = connect(sys.argv[1])
    except Exception as e:
        answer("error no connection to the office: %s: %s" % (type(e).__name__, e))
        return 2
    answer("ready")
    for source, filter_name, pdf in requests():
        try:
            answer(convert(desktop, source, filter_name, pdf))
        except Exception as e:
            answer("error %s: %s" % (type(e).__name__, getattr(e, "Message", "") or e))
    return 0


sys.exit(main())
