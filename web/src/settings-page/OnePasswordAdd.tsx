// Adding a 1Password item to the credentials: the account (chosen when there is only one), the
// vault, the item, its fields and an alias; each step reads through the vault's commands.
import { useEffect, useState } from 'react';
import { errorText } from '../api/errors';
import type { Invoke } from '../backend/invoke';
import { t } from '../i18n';
import type { SecretAlias } from '../settings/settings';
import { aliasFromTitle, onePasswordEntry, type Refusal } from './credentials';
import { Failure } from './parts';
import { vaultCalls } from './vault-calls';

interface Named {
  id: string;
  name: string;
  url?: string;
}

/** A listed record read leniently: its id (a field's id is its name, "field") and a name to show. */
function named(list: unknown, nameKeys: string[]): Named[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((raw) => {
    const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
    const id = [r.id, r.field, r.account_uuid, r.uuid, r.label].find((v): v is string => typeof v === 'string');
    const name = [...nameKeys.map((k) => r[k]), id].find((v): v is string => typeof v === 'string');
    return id && name ? [{ id, name, url: typeof r.url === 'string' ? r.url : undefined }] : [];
  });
}

export function OnePasswordAdd(props: { invoke: Invoke; aliases: SecretAlias[]; save(next: SecretAlias[]): Promise<void>; close(): void }) {
  const vault = vaultCalls(props.invoke);
  const [error, setError] = useState<string | null>(null);
  const [accounts, setAccounts] = useState<Named[] | null>(null);
  const [account, setAccount] = useState<Named | null>(null);
  const [vaults, setVaults] = useState<Named[]>([]);
  const [vaultId, setVaultId] = useState('');
  const [items, setItems] = useState<Named[]>([]);
  const [item, setItem] = useState<Named | null>(null);
  const [fields, setFields] = useState<Named[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [alias, setAlias] = useState('');
  const step = async (work: () => Promise<void>) => {
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const pickAccount = (next: Named | null) =>
    step(async () => {
      setAccount(next);
      setVaults(named(await vault.listVaults(next?.id ?? null), ['name', 'title']));
    });
  const start = () =>
    step(async () => {
      await vault.opStatus();
      const list = named(await vault.listAccounts(), ['email', 'name', 'url']);
      setAccounts(list);
      if (list.length === 1) await pickAccount(list[0]);
    });
  const pickVault = (id: string) =>
    step(async () => {
      setVaultId(id);
      setItems(named(await vault.listItems(id, account?.id ?? null), ['title', 'name']));
    });
  const pickItem = (next: Named) =>
    step(async () => {
      setItem(next);
      setAlias(aliasFromTitle(next.name));
      const list = named(await vault.listFields(vaultId, next.id, account?.id ?? null), ['label', 'name']);
      setFields(list);
      setChosen([]);
    });
  const add = () =>
    step(async () => {
      if (!item) return;
      const entry = onePasswordEntry(
        { alias, vault: vaultId, item: { id: item.id, title: item.name, url: item.url }, fields: chosen, account: account ? { id: account.id, label: account.name } : null },
        props.aliases,
      );
      if (!('alias' in entry)) {
        const refusal = entry as Refusal;
        setError(t(refusal.key, refusal.params));
        return;
      }
      await props.save([...props.aliases, entry as SecretAlias]);
      props.close();
    });
  // The steps begin when the form opens.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void start(), []);
  if (accounts === null)
    return (
      <div className="settings-form" data-op-add="start">
        {error ? <Failure text={error} /> : <p className="hint">{t('common.loading')}</p>}
      </div>
    );
  return (
    <div className="settings-form" data-op-add="steps">
      {accounts.length > 1 && (
        <Pick label={t('settings.op_account')} value={account?.id ?? ''} options={accounts} pick={(id) => void pickAccount(accounts.find((a) => a.id === id) ?? null)} />
      )}
      {vaults.length > 0 && <Pick label={t('settings.op_vault')} value={vaultId} options={vaults} pick={(id) => void pickVault(id)} />}
      {items.length > 0 && (
        <Pick label={t('settings.op_item')} value={item?.id ?? ''} options={items} pick={(id) => void pickItem(items.find((i) => i.id === id)!)} />
      )}
      {item && (
        <>
          {fields.map((f) => (
            <label key={f.id} className="settings-check">
              <input type="checkbox" checked={chosen.includes(f.id)} onChange={(e) => setChosen((all) => (e.target.checked ? [...all, f.id] : all.filter((x) => x !== f.id)))} />
              <span>{f.name}</span>
            </label>
          ))}
          <label className="field">
            <span>{t('settings.secrets_alias')}</span>
            <input value={alias} onChange={(e) => setAlias(e.target.value)} />
          </label>
          <div className="settings-actions">
            <button className="button small primary" onClick={() => void add()}>
              {t('catalog.save')}
            </button>
          </div>
        </>
      )}
      <Failure text={error} />
    </div>
  );
}

function Pick(props: { label: string; value: string; options: Named[]; pick(id: string): void }) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(e) => props.pick(e.target.value)}>
        <option value="" />
        {props.options.map((option) => (
          <option key={option.id} value={option.id}>
            {option.name}
          </option>
        ))}
      </select>
    </label>
  );
}
