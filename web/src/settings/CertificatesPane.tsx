// The local root CA: what it is, whether this user trusts it, and installing, removing and
// rotating it. Every status is read afresh by the core; the app store keeps the last answer.

import { useEffect } from "preact/hooks";

import { useServices } from "../app/services";
import { CopyButton } from "../components/CopyButton";
import { useActions } from "./action";

interface CaStatus {
  info: { commonName: string; fingerprintSha256: string; createdAt: string; trustState: string; certificatePath: string };
  certificatePem: string;
  trust: { installed: boolean; fingerprintSha256: string; checkedAt: string; detail: string | null };
}

const STATES: Record<string, string> = {
  installed: "Trusted: HTTPS clients that read your NSS database accept Tamberlow's certificates.",
  not_installed: "Not trusted: clients will refuse the certificates Tamberlow makes for HTTPS until you install it.",
  unknown: "The trust could not be checked; the detail below says why.",
  not_created: "No CA has been made yet.",
};

export function CertificatesPane() {
  const { store } = useServices();
  const status = store.certificateAuthority.value as CaStatus | null;
  const actions = useActions();
  useEffect(() => {
    void actions.run(() => store.invoke("get_certificate_authority"));
  }, [store]);

  const act = (command: string) => () => store.invoke(command);
  return (
    <div class="settings-pane" data-pane="certificates">
      <h2>Certificates</h2>
      {!status?.info ? (
        <p class="settings-note">The local CA's status is being read.</p>
      ) : (
        <>
          <table class="settings-figures" aria-label="Local CA">
            <tbody>
              <tr>
                <th scope="row">Common name</th>
                <td data-field="common-name">{status.info.commonName}</td>
              </tr>
              <tr>
                <th scope="row">SHA-256 fingerprint</th>
                <td class="mono settings-wrap" data-field="fingerprint">
                  {status.info.fingerprintSha256}
                </td>
              </tr>
              <tr>
                <th scope="row">Created</th>
                <td data-field="created">{status.info.createdAt}</td>
              </tr>
              <tr>
                <th scope="row">Trust</th>
                <td>
                  <span class={`settings-state state-${status.info.trustState}`} data-field="trust-state" data-state={status.info.trustState}>
                    {status.info.trustState.replace("_", " ")}
                  </span>{" "}
                  {STATES[status.info.trustState] ?? ""}
                  {status.trust?.detail && (
                    <span class="settings-detail" data-field="trust-detail">
                      {" "}
                      ({status.trust.detail})
                    </span>
                  )}
                </td>
              </tr>
              <tr>
                <th scope="row">Certificate file</th>
                <td>
                  <span class="mono" data-field="certificate-path">
                    {status.info.certificatePath}
                  </span>{" "}
                  <CopyButton text={() => status.info.certificatePath} label="Copy path" name="copy-certificate-path" />
                </td>
              </tr>
            </tbody>
          </table>
          <p class="settings-note" data-field="trust-reach">
            Installing puts the CA in your NSS database (~/.pki/nssdb, with certutil), which Chromium-family browsers and
            other NSS programs read. It does not reach Firefox (import the file above under its Settings, Certificates,
            Authorities), OpenSSL and GnuTLS tools (pass the file with --cacert, or SSL_CERT_FILE), or the system store (as
            root: copy the file to /usr/local/share/ca-certificates/tamberlow-ca.crt and run update-ca-certificates).
          </p>
        </>
      )}
      <div class="settings-actions">
        <button
          type="button"
          name="install-ca"
          class="primary"
          disabled={actions.busy || !status}
          onClick={() =>
            actions.ask({
              title: "Trust the local CA?",
              message: "Programs that read your NSS database will accept every certificate Tamberlow makes with this CA.",
              action: "Install CA",
              destructive: false,
              run: act("install_ca_certificate"),
            })
          }
        >
          Install CA
        </button>
        <button
          type="button"
          name="remove-ca"
          disabled={actions.busy || !status}
          onClick={() =>
            actions.ask({
              title: "Stop trusting the local CA?",
              message: "The CA leaves your NSS database; intercepted HTTPS is refused by its clients again.",
              action: "Remove CA",
              run: act("remove_ca_certificate"),
            })
          }
        >
          Remove CA
        </button>
        <button
          type="button"
          name="rotate-ca"
          disabled={actions.busy || !status}
          onClick={() =>
            actions.ask({
              title: "Make a new CA?",
              message:
                "A new CA replaces this one, and this one's trust is removed. Every client must trust the new CA before intercepted HTTPS works for it again.",
              action: "Rotate CA",
              run: act("rotate_ca_certificate"),
            })
          }
        >
          Rotate CA
        </button>
      </div>
      {actions.view}
      {status?.certificatePem && (
        <>
          <h3>Certificate</h3>
          <pre class="settings-pem mono" tabIndex={0} aria-label="CA certificate PEM" data-field="pem">
            {status.certificatePem}
          </pre>
        </>
      )}
    </div>
  );
}
