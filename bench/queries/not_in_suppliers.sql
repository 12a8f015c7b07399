SELECT s_nationkey, COUNT(*) AS suppliers
FROM read_parquet('@DATA@/supplier.parquet')
WHERE s_suppkey NOT IN (SELECT l_suppkey FROM read_parquet('@DATA@/lineitem.parquet')
                        WHERE l_quantity > 49 AND l_discount = 0.10)
GROUP BY s_nationkey
ORDER BY s_nationkey
