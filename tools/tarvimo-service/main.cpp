// tarvimo-service: the device service.
int main() {
  return 0;
}
